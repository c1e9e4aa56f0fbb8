/* Version 3 of the cable: the region of shared memory that tov hands over
 * with its hello, and the peer's end of its two rings. The layout and the
 * order of the memory operations are docs/virtual-cable.md's. Not installed. */
#ifndef TOVCABLE_RING_H
#define TOVCABLE_RING_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tovcable_wire.h"

#define RING_MAGIC TOVCABLE_RING_MAGIC
#define RING_BYTES TOVCABLE_RING_BYTES
#define RING_REGION_BYTES TOVCABLE_RING_REGION_BYTES
#define SIDE_RUNNING TOVCABLE_SIDE_RUNNING
#define SIDE_ASLEEP TOVCABLE_SIDE_ASLEEP

#ifdef __cplusplus
extern "C" {
#endif

struct ring_end {
    struct tovcable_ring_region* region; /* NULL until version 3 has begun */
    uint32_t taken;                      /* requests taken */
    uint32_t put;                        /* answers put, perhaps not yet published */
    bool stopping;                       /* set by ring_stop from another thread (atomic) */
};

/* Maps the region behind `fd`: RING_MAPPED, or why not (and nothing
 * mapped): not a file of the region's size, not sealed against shrinking,
 * growing and unsealing (F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_SEAL), or
 * without version 3's magic and sizes. */
enum ring_refusal { RING_MAPPED, RING_NOT_ITS_SIZE, RING_NOT_SEALED, RING_NOT_ITS_LAYOUT };
enum ring_refusal ring_map(struct ring_end* end, int fd);
void ring_unmap(struct ring_end* end);

/* Takes up to `room` of tov's bytes into `to` and gives their room back,
 * waking a tov that sleeps for room: the count, or -1 when tov has broken
 * the ring (more waiting than it holds). */
long ring_take(struct ring_end* end, uint8_t* to, size_t room);
/* Puts `count` answer bytes and publishes them, waking a sleeping tov;
 * false when they do not fit (tov takes no answers). */
bool ring_send(struct ring_end* end, const uint8_t* bytes, size_t count);
/* Waits for tov's bytes: spins while tov runs on another CPU (20 µs at most),
 * then sleeps on the futex for at most `sleep_ms`. True when bytes wait. */
bool ring_wait(struct ring_end* end, int sleep_ms);
/* The spin of ring_wait alone: true when messages came while tov ran. */
bool ring_spin(struct ring_end* end);
/* From another thread: ends a ring_wait that sleeps, and every later one,
 * at once. */
void ring_stop(struct ring_end* end);

#ifdef __cplusplus
}
#endif

#endif
