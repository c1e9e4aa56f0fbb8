/* The virtual cable's wire, for both of its ends (tov's C++ and
 * libtovcable's C): the bytes of the messages and answers, and version 3's
 * region of shared memory, as docs/virtual-cable.md gives them byte for
 * byte. Neither end writes a letter, a size or an offset of its own. */
#ifndef TOVCABLE_WIRE_H
#define TOVCABLE_WIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define TOVCABLE_WIRE_ASSERT static_assert
#else
#define TOVCABLE_WIRE_ASSERT _Static_assert
#endif

/* tov's messages: the first byte names it, the rest follow. */
enum tovcable_wire_message {
    TOVCABLE_WIRE_DATA = 'D',    /* 'D' v: write v to the data register */
    TOVCABLE_WIRE_CONTROL = 'C', /* 'C' v: write v to the control register */
    TOVCABLE_WIRE_STATUS = 'S',  /* 'S' 0: read the status register */
    TOVCABLE_WIRE_VERSION = 'V', /* 'V' n: the session speaks version n; the first message */
    TOVCABLE_WIRE_USED = 'U',    /* 'U' r w: reads and writes under the last lease */
    TOVCABLE_WIRE_STEP = 'T'     /* 'T' v r w: the plan's next step, taken with v */
};

/* Sizes in bytes. The 32-bit numbers in messages and answers are
 * little-endian. */
enum tovcable_wire_size {
    TOVCABLE_WIRE_MESSAGE = 2,       /* 'D', 'C', 'S', 'V' */
    TOVCABLE_WIRE_USED_MESSAGE = 9,  /* 'U', reads (4), writes (4) */
    TOVCABLE_WIRE_STEP_MESSAGE = 10, /* 'T', v, reads (4), writes (4) */
    TOVCABLE_WIRE_LEASE_ANSWER = 5,  /* status, lease (4): versions 2 and 4 */
    TOVCABLE_WIRE_PLAN_ANSWER = 6,   /* status, lease (4), k: versions 3 and 4 */
    TOVCABLE_WIRE_PLAN_STEP = 7,     /* mask, match, status, lease (4) */
    TOVCABLE_WIRE_PLAN_STEPS = 64,   /* the most steps in one answer */
    TOVCABLE_WIRE_HELLO = 4,         /* version 3's 'V' 3 'S' 0, with the region */
    TOVCABLE_WIRE_HELLO_ANSWER = 2   /* the peer's 'V' 3 */
};

/* The versions. */
enum tovcable_wire_version {
    TOVCABLE_WIRE_PLAIN = 1,  /* one answer byte per 'S' */
    TOVCABLE_WIRE_LEASES = 2, /* the answer brings a lease */
    TOVCABLE_WIRE_RING = 3,   /* version 2 and plans, in shared memory */
    TOVCABLE_WIRE_PLANS = 4   /* version 2 and plans, on the socket */
};

/* Version 3's region: all words little-endian 32-bit, each read and written
 * atomically; each side writes only its own side's words (and the other's
 * state, from 1 to 0, to wake it). */
#define TOVCABLE_RING_MAGIC 0x33564F54u /* "TOV3" in memory order */
#define TOVCABLE_RING_BYTES 4096u       /* each ring; a power of two */
#define TOVCABLE_RING_REGION_BYTES (3u * TOVCABLE_RING_BYTES)
#define TOVCABLE_SIDE_RUNNING 0u
#define TOVCABLE_SIDE_ASLEEP 1u

struct tovcable_ring_side {
    uint32_t head;  /* bytes put into the ring this side writes */
    uint32_t tail;  /* bytes taken from the ring this side reads */
    uint32_t cpu;   /* the CPU this side last ran on, plus 1; 0: not known */
    uint32_t state; /* TOVCABLE_SIDE_RUNNING or TOVCABLE_SIDE_ASLEEP; the futex */
    uint8_t unused[48];
};

struct tovcable_ring_region {
    uint32_t magic;
    uint32_t size;
    uint32_t ring;
    uint8_t unused[52];
    struct tovcable_ring_side tov;  /* offset 64: requests.head, answers.tail */
    struct tovcable_ring_side peer; /* offset 128: answers.head, requests.tail */
    uint8_t unused_2[TOVCABLE_RING_BYTES - 192];
    uint8_t requests[TOVCABLE_RING_BYTES]; /* offset 4096: tov's messages */
    uint8_t answers[TOVCABLE_RING_BYTES];  /* offset 8192: the peer's answers */
};

TOVCABLE_WIRE_ASSERT(sizeof(struct tovcable_ring_region) == TOVCABLE_RING_REGION_BYTES, "the region's size");
TOVCABLE_WIRE_ASSERT(__builtin_offsetof(struct tovcable_ring_region, tov) == 64, "tov's side");
TOVCABLE_WIRE_ASSERT(__builtin_offsetof(struct tovcable_ring_region, peer) == 128, "the peer's side");
TOVCABLE_WIRE_ASSERT(__builtin_offsetof(struct tovcable_ring_region, requests) == 4096, "the request ring");
TOVCABLE_WIRE_ASSERT(__builtin_offsetof(struct tovcable_ring_region, answers) == 8192, "the answer ring");

#undef TOVCABLE_WIRE_ASSERT
#ifdef __cplusplus
}
#endif

#endif
