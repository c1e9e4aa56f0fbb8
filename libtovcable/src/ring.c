#define _GNU_SOURCE
#include "ring.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The region's words, shared with tov, are read and written atomically. */
#define LOAD(word, order) __atomic_load_n(&(word), __ATOMIC_##order)
#define STORE(word, value, order) __atomic_store_n(&(word), (value), __ATOMIC_##order)
#define FENCE() __atomic_thread_fence(__ATOMIC_SEQ_CST)

/* A spin ends after this long even while tov runs. */
#define SPIN_NS 20000LL

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static uint32_t note_cpu(struct ring_end* end) {
    int cpu = sched_getcpu();
    uint32_t value = cpu < 0 ? 0u : (uint32_t)cpu + 1u;
    STORE(end->region->peer.cpu, value, RELAXED);
    return value;
}

static void relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield");
#endif
}

/* A mapping of a file that may shrink under it faults (SIGBUS) at the
   first access past the new end: only a memfd sealed against any change of
   its size, and against a removal of the seals, is mapped. */
#define RING_SEALS (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)

enum ring_refusal ring_map(struct ring_end* end, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != (off_t)RING_REGION_BYTES)
        return RING_NOT_ITS_SIZE;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & RING_SEALS) != RING_SEALS) return RING_NOT_SEALED;
    void* at = mmap(NULL, RING_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return RING_NOT_ITS_SIZE;
    struct tovcable_ring_region* region = at;
    if (region->magic != RING_MAGIC || region->size != RING_REGION_BYTES || region->ring != RING_BYTES) {
        munmap(at, RING_REGION_BYTES);
        return RING_NOT_ITS_LAYOUT;
    }
    end->region = region;
    end->taken = LOAD(region->peer.tail, RELAXED);
    end->put = LOAD(region->peer.head, RELAXED);
    note_cpu(end);
    return RING_MAPPED;
}

void ring_unmap(struct ring_end* end) {
    if (end->region != NULL) munmap(end->region, RING_REGION_BYTES);
    end->region = NULL;
}

static uint32_t waiting(struct ring_end* end) {
    return LOAD(end->region->tov.head, ACQUIRE) - end->taken;
}

static void wake_tov(struct ring_end* end) {
    /* After the store of a head or a tail: either tov sees it before it
       sleeps, or this load sees it asleep. Without the fence the load may
       pass the store, and a tov that has just gone to sleep would sleep its
       whole time limit. */
    FENCE();
    uint32_t asleep = SIDE_ASLEEP;
    if (LOAD(end->region->tov.state, SEQ_CST) == SIDE_ASLEEP &&
        __atomic_compare_exchange_n(&end->region->tov.state, &asleep, SIDE_RUNNING, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        syscall(SYS_futex, &end->region->tov.state, FUTEX_WAKE, 1, NULL, NULL, 0);
}

long ring_take(struct ring_end* end, uint8_t* to, size_t room) {
    uint32_t count = waiting(end);
    if (count > RING_BYTES) return -1;
    if (count > room) count = (uint32_t)room;
    for (uint32_t i = 0; i < count; ++i) to[i] = end->region->requests[(end->taken + i) % RING_BYTES];
    if (count == 0) return 0;
    end->taken += count;
    STORE(end->region->peer.tail, end->taken, RELEASE);
    /* A tov that waits for room in its ring sleeps until it has some. */
    wake_tov(end);
    return (long)count;
}

bool ring_send(struct ring_end* end, const uint8_t* bytes, size_t count) {
    uint32_t used = end->put - LOAD(end->region->tov.tail, ACQUIRE);
    if (used > RING_BYTES || count > RING_BYTES - used) return false;
    for (size_t i = 0; i < count; ++i) end->region->answers[(end->put + i) % RING_BYTES] = bytes[i];
    end->put += (uint32_t)count;
    STORE(end->region->peer.head, end->put, RELEASE);
    wake_tov(end);
    return true;
}

bool ring_spin(struct ring_end* end) {
    if (waiting(end) != 0) return true;
    struct tovcable_ring_side* tov = &end->region->tov;
    const uint32_t me = note_cpu(end);
    const long long begun = now_ns();
    for (unsigned look = 1;; ++look) {
        if (waiting(end) != 0) return true;
        if (LOAD(tov->state, RELAXED) != SIDE_RUNNING) return false;
        /* On this CPU tov runs only when the peer gives way; elsewhere it may
           wait behind another process, which then runs instead of the spin. */
        const bool here = LOAD(tov->cpu, RELAXED) == me;
        if (here || look % 64 == 0) {
            if (now_ns() - begun > SPIN_NS) return false;
            sched_yield();
        } else {
            relax();
        }
    }
}

bool ring_wait(struct ring_end* end, int sleep_ms) {
    if (ring_spin(end)) return true;
    struct tovcable_ring_side* own = &end->region->peer;
    STORE(own->state, SIDE_ASLEEP, SEQ_CST);
    FENCE();
    /* Either ring_stop sees the peer asleep, or this load sees it stopping. */
    if (waiting(end) == 0 && !LOAD(end->stopping, SEQ_CST) && sleep_ms > 0) {
        struct timespec limit = {sleep_ms / 1000, (long)(sleep_ms % 1000) * 1000000L};
        syscall(SYS_futex, &own->state, FUTEX_WAIT, SIDE_ASLEEP, &limit, NULL, 0);
    }
    STORE(own->state, SIDE_RUNNING, SEQ_CST);
    note_cpu(end);
    return waiting(end) != 0;
}

void ring_stop(struct ring_end* end) {
    STORE(end->stopping, true, SEQ_CST);
    FENCE();
    struct tovcable_ring_side* peer = &end->region->peer;
    uint32_t asleep = SIDE_ASLEEP;
    if (__atomic_compare_exchange_n(&peer->state, &asleep, SIDE_RUNNING, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        syscall(SYS_futex, &peer->state, FUTEX_WAKE, 1, NULL, NULL, 0);
}
