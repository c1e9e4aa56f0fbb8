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

_Static_assert(sizeof(struct ring_region) == RING_REGION_BYTES, "the region's size");
_Static_assert(offsetof(struct ring_region, tov) == 64 && offsetof(struct ring_region, peer) == 128, "the sides");
_Static_assert(offsetof(struct ring_region, requests) == 4096 && offsetof(struct ring_region, answers) == 8192,
               "the rings");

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
    atomic_store_explicit(&end->region->peer.cpu, value, memory_order_relaxed);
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
    struct ring_region* region = at;
    if (region->magic != RING_MAGIC || region->size != RING_REGION_BYTES || region->ring != RING_BYTES) {
        munmap(at, RING_REGION_BYTES);
        return RING_NOT_ITS_LAYOUT;
    }
    end->region = region;
    end->taken = atomic_load_explicit(&region->peer.tail, memory_order_relaxed);
    end->put = atomic_load_explicit(&region->peer.head, memory_order_relaxed);
    note_cpu(end);
    return RING_MAPPED;
}

void ring_unmap(struct ring_end* end) {
    if (end->region != NULL) munmap(end->region, RING_REGION_BYTES);
    end->region = NULL;
}

static uint32_t waiting(struct ring_end* end) {
    return atomic_load_explicit(&end->region->tov.head, memory_order_acquire) - end->taken;
}

long ring_take(struct ring_end* end, uint8_t* to, size_t room) {
    uint32_t count = waiting(end);
    if (count > RING_BYTES) return -1;
    if (count > room) count = (uint32_t)room;
    for (uint32_t i = 0; i < count; ++i) to[i] = end->region->requests[(end->taken + i) % RING_BYTES];
    end->taken += count;
    atomic_store_explicit(&end->region->peer.tail, end->taken, memory_order_release);
    return (long)count;
}

static void wake_tov(struct ring_end* end) {
    /* After the head's store: either tov sees the head before it sleeps, or
       this load sees it asleep. Without the fence the load may pass the
       store, and a tov that has just gone to sleep would sleep its whole
       time limit. */
    atomic_thread_fence(memory_order_seq_cst);
    uint32_t asleep = SIDE_ASLEEP;
    if (atomic_load_explicit(&end->region->tov.state, memory_order_seq_cst) == SIDE_ASLEEP &&
        atomic_compare_exchange_strong(&end->region->tov.state, &asleep, SIDE_RUNNING))
        syscall(SYS_futex, &end->region->tov.state, FUTEX_WAKE, 1, NULL, NULL, 0);
}

bool ring_send(struct ring_end* end, const uint8_t* bytes, size_t count) {
    uint32_t used = end->put - atomic_load_explicit(&end->region->tov.tail, memory_order_acquire);
    if (used > RING_BYTES || count > RING_BYTES - used) return false;
    for (size_t i = 0; i < count; ++i) end->region->answers[(end->put + i) % RING_BYTES] = bytes[i];
    end->put += (uint32_t)count;
    atomic_store_explicit(&end->region->peer.head, end->put, memory_order_release);
    wake_tov(end);
    return true;
}

bool ring_spin(struct ring_end* end) {
    if (waiting(end) != 0) return true;
    struct ring_side* tov = &end->region->tov;
    const uint32_t me = note_cpu(end);
    const long long begun = now_ns();
    for (unsigned look = 1;; ++look) {
        if (waiting(end) != 0) return true;
        if (atomic_load_explicit(&tov->state, memory_order_relaxed) != SIDE_RUNNING) return false;
        /* On this CPU tov runs only when the peer gives way; elsewhere it may
           wait behind another process, which then runs instead of the spin. */
        const bool here = atomic_load_explicit(&tov->cpu, memory_order_relaxed) == me;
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
    struct ring_side* own = &end->region->peer;
    atomic_store_explicit(&own->state, SIDE_ASLEEP, memory_order_seq_cst);
    atomic_thread_fence(memory_order_seq_cst);
    /* Either ring_stop sees the peer asleep, or this load sees it stopping. */
    if (waiting(end) == 0 && !atomic_load_explicit(&end->stopping, memory_order_seq_cst) && sleep_ms > 0) {
        struct timespec limit = {sleep_ms / 1000, (long)(sleep_ms % 1000) * 1000000L};
        syscall(SYS_futex, &own->state, FUTEX_WAIT, SIDE_ASLEEP, &limit, NULL, 0);
    }
    atomic_store_explicit(&own->state, SIDE_RUNNING, memory_order_seq_cst);
    note_cpu(end);
    return waiting(end) != 0;
}

void ring_stop(struct ring_end* end) {
    atomic_store_explicit(&end->stopping, true, memory_order_seq_cst);
    atomic_thread_fence(memory_order_seq_cst);
    struct ring_side* peer = &end->region->peer;
    uint32_t asleep = SIDE_ASLEEP;
    if (atomic_compare_exchange_strong(&peer->state, &asleep, SIDE_RUNNING))
        syscall(SYS_futex, &peer->state, FUTEX_WAKE, 1, NULL, NULL, 0);
}
