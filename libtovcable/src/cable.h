/* The cable's state, shared by the library's files. Not installed. */
#ifndef TOVCABLE_CABLE_H
#define TOVCABLE_CABLE_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "ring.h"
#include "tovcable.h"
#include "tovcable_wire.h"

/* The messages, by their wire names (tovcable_wire.h). */
enum {
    MSG_DATA = TOVCABLE_WIRE_DATA,
    MSG_CONTROL = TOVCABLE_WIRE_CONTROL,
    MSG_STATUS = TOVCABLE_WIRE_STATUS,
    MSG_VERSION = TOVCABLE_WIRE_VERSION,
    MSG_USED = TOVCABLE_WIRE_USED,
    MSG_STEP = TOVCABLE_WIRE_STEP,
    MESSAGE = TOVCABLE_WIRE_MESSAGE,
    USED_MESSAGE = TOVCABLE_WIRE_USED_MESSAGE,
    STEP_MESSAGE = TOVCABLE_WIRE_STEP_MESSAGE,
    LEASE_ANSWER = TOVCABLE_WIRE_LEASE_ANSWER,
    PLAN_ANSWER = TOVCABLE_WIRE_PLAN_ANSWER,
    PLAN_STEP = TOVCABLE_WIRE_PLAN_STEP,
};
#define VERSION_RING TOVCABLE_WIRE_RING
#define VERSION_PLANS TOVCABLE_WIRE_PLANS
_Static_assert(TOVCABLE_PLAN_STEPS == TOVCABLE_WIRE_PLAN_STEPS, "the most steps of a plan");

/* The most bytes that one read takes in, and the answers to them. */
#define IN_BYTES 4096
#define OUT_BYTES (IN_BYTES / MESSAGE * PLAN_ANSWER + TOVCABLE_PLAN_STEPS * PLAN_STEP)
#define ERROR_BYTES 256
#define ADDRESS_BYTES 160

struct tovcable {
    char address[ADDRESS_BYTES];
    char unix_path[ADDRESS_BYTES]; /* removed at the end, if still its own; "" for TCP */
    struct stat unix_file;         /* the socket file as bound */
    bool tcp;
    int listen_fd;
    int fd;

    /* Taken in from the socket or the ring, not yet a whole message. */
    uint8_t in[IN_BYTES];
    size_t in_begin, in_end;
    /* Answers not yet sent. */
    uint8_t out[OUT_BYTES];
    size_t out_count;
    size_t out_sent; /* of them, on a socket that took only part */
    bool answering; /* false once tov has gone: its last messages still count */
    bool ended;     /* tov has closed its end */
    bool read_waits;      /* a status read waits for tovcable_answer() */
    uint32_t granted;     /* what is left of the last answer's lease (or step's) */
    bool broken;          /* an answer broke its own plan: the session is over */

    /* Version 3: the plan of the last answer, and the step tov took last,
       handed over as its operations one by one. */
    tovcable_step plan[TOVCABLE_PLAN_STEPS];
    size_t plan_count, plan_next;
    int replay_phase;          /* 0: none; 1: the write; 2: the read; 3: the lease */
    uint8_t replay_value;
    uint32_t replay_reads, replay_writes;
    bool planned_read;         /* the read that waits was answered by the plan's last step taken */
    int socket_timeout_ms; /* the receive time-out the socket has now */

    struct ring_end ring; /* version 3 */

    /* Shared with the emulator's thread: under `lock`. */
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int version;
    uint8_t pc_lines;
    uint64_t clock;
    uint8_t lines;          /* the Spectrum's, from tovcable_set_lines() */
    uint64_t lines_until;   /* TOVCABLE_NOW, or the emulator's clock */
    uint64_t waiting_at;    /* a read that waits for the emulator; UINT64_MAX: none */
    bool stopped;
    bool over;              /* the session has ended */
    tovcable_stats stats;
    char error[ERROR_BYTES];
};

/* Sets the error line (printf-style); returns TOVCABLE_FAILED. */
int cable_fail(tovcable* cable, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Answers the status read that waits, with `count` steps of a plan; under the lock. */
int cable_answer(tovcable* cable, uint8_t status, uint32_t lease, const tovcable_step* steps, size_t count);

#endif
