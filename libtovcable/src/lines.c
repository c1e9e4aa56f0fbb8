/* The lines: tov served on one thread from the lines that an emulator's
 * thread sets, either as a real cable (each read gets the lines as they are)
 * or with tov's port operations as the emulator's clock. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include "cable.h"

/* A status read at `op` (under the lock): answered from the lines, or, when
 * the emulator has not yet run as far, after it has. */
static int answer_from_lines(tovcable* cable, uint64_t op) {
    while (!cable->stopped) {
        if (cable->lines_until == TOVCABLE_NOW) return cable_answer(cable, cable->lines, 0, NULL, 0);
        if (cable->lines_until == TOVCABLE_UNTIL_PC_CHANGES) return cable_answer(cable, cable->lines, TOVCABLE_FOREVER, NULL, 0);
        if (op < cable->lines_until) {
            const uint64_t ahead = cable->lines_until - op - 1;
            return cable_answer(cable, cable->lines, ahead > UINT32_MAX ? UINT32_MAX : (uint32_t)ahead, NULL, 0);
        }
        cable->waiting_at = op;
        pthread_cond_broadcast(&cable->changed);
        pthread_cond_wait(&cable->changed, &cable->lock);
    }
    cable->waiting_at = UINT64_MAX;
    return TOVCABLE_ENDED;
}

static int end_session(tovcable* cable, int result) {
    pthread_mutex_lock(&cable->lock);
    cable->over = true;
    cable->waiting_at = UINT64_MAX;
    pthread_cond_broadcast(&cable->changed);
    pthread_mutex_unlock(&cable->lock);
    return result;
}

int tovcable_serve(tovcable* cable, int silence_ms) {
    uint8_t previous_pc = tovcable_pc_lines(cable);
    for (;;) {
        tovcable_operation op;
        int result = tovcable_next(cable, &op, silence_ms);
        if (result == TOVCABLE_ENDED || result == TOVCABLE_TIMEOUT || result == TOVCABLE_FAILED) {
            pthread_mutex_lock(&cable->lock);
            if (cable->stopped) result = TOVCABLE_ENDED;
            pthread_mutex_unlock(&cable->lock);
            return end_session(cable, result);
        }
        if (op.kind != TOVCABLE_READ_STATUS) {
            /* Lines that hold until the PC's lines move hold no longer. */
            if (op.kind == TOVCABLE_WRITE_DATA) {
                pthread_mutex_lock(&cable->lock);
                if (cable->lines_until == TOVCABLE_UNTIL_PC_CHANGES && op.value != previous_pc)
                    cable->lines_until = op.clock + 1;
                previous_pc = op.value;
                pthread_mutex_unlock(&cable->lock);
            }
            continue;
        }
        pthread_mutex_lock(&cable->lock);
        result = answer_from_lines(cable, op.clock);
        cable->waiting_at = UINT64_MAX;
        pthread_mutex_unlock(&cable->lock);
        if (result != TOVCABLE_OK) return end_session(cable, result);
    }
}

void tovcable_set_lines(tovcable* cable, uint8_t status, uint64_t until) {
    pthread_mutex_lock(&cable->lock);
    cable->lines = status;
    cable->lines_until = until;
    if (until != TOVCABLE_NOW && until > cable->waiting_at) cable->waiting_at = UINT64_MAX;
    pthread_cond_broadcast(&cable->changed);
    pthread_mutex_unlock(&cable->lock);
}

uint8_t tovcable_pc_lines(tovcable* cable) {
    pthread_mutex_lock(&cable->lock);
    uint8_t lines = cable->pc_lines;
    pthread_mutex_unlock(&cable->lock);
    return lines;
}

uint64_t tovcable_clock(tovcable* cable) {
    pthread_mutex_lock(&cable->lock);
    uint64_t clock = cable->clock;
    pthread_mutex_unlock(&cable->lock);
    return clock;
}

static void deadline_after(struct timespec* at, int timeout_ms) {
    clock_gettime(CLOCK_REALTIME, at);
    at->tv_sec += timeout_ms / 1000;
    at->tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (at->tv_nsec >= 1000000000L) {
        at->tv_sec += 1;
        at->tv_nsec -= 1000000000L;
    }
}

int tovcable_wait(tovcable* cable, uint64_t* at, int timeout_ms) {
    struct timespec deadline;
    if (timeout_ms >= 0) deadline_after(&deadline, timeout_ms);
    pthread_mutex_lock(&cable->lock);
    int result = TOVCABLE_OK;
    while (cable->waiting_at == UINT64_MAX && !cable->over && !cable->stopped && result == TOVCABLE_OK) {
        if (timeout_ms < 0)
            pthread_cond_wait(&cable->changed, &cable->lock);
        else if (pthread_cond_timedwait(&cable->changed, &cable->lock, &deadline) == ETIMEDOUT)
            result = TOVCABLE_TIMEOUT;
    }
    if (cable->waiting_at != UINT64_MAX) {
        *at = cable->waiting_at;
        result = TOVCABLE_OK;
    } else if (cable->over || cable->stopped) {
        result = TOVCABLE_ENDED;
    }
    pthread_mutex_unlock(&cable->lock);
    return result;
}

void tovcable_stop(tovcable* cable) {
    pthread_mutex_lock(&cable->lock);
    cable->stopped = true;
    /* The cable's thread may wait for tov: ending the connection wakes it
     * from the socket, and tov ends as when a peer hangs up. On version 3 it
     * sleeps on the ring's futex, and looks at the socket only once woken. */
    if (cable->fd >= 0) shutdown(cable->fd, SHUT_RDWR);
    if (cable->version == VERSION_RING) ring_stop(&cable->ring);
    pthread_cond_broadcast(&cable->changed);
    pthread_mutex_unlock(&cable->lock);
}

void tovcable_get_stats(tovcable* cable, tovcable_stats* stats) {
    pthread_mutex_lock(&cable->lock);
    *stats = cable->stats;
    pthread_mutex_unlock(&cable->lock);
}
