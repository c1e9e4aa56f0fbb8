#include "host/ports/cable_ring.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace tov::host {

void init_ring_region(RingRegion& region) {
    std::memset(&region, 0, sizeof region);
    region.magic = RING_MAGIC;
    region.size = RING_REGION_BYTES;
    region.ring = RING_BYTES;
}

int create_ring_region(RingRegion*& mapped) {
    mapped = nullptr;
    int fd = ::memfd_create("tov-cable", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // Sealed, so that the peer cannot shrink the region under tov's mapping.
    if (::ftruncate(fd, RING_REGION_BYTES) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    void* at = ::mmap(nullptr, RING_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    mapped = static_cast<RingRegion*>(at);
    init_ring_region(*mapped);
    return fd;
}

void unmap_ring_region(RingRegion* region) {
    if (region != nullptr) ::munmap(region, RING_REGION_BYTES);
}

RingEnd::RingEnd(RingRegion* region)
    : region_(region), own_(&region->tov), other_(&region->peer), out_(region->requests), in_(region->answers) {
    head_ = word(own_->head).load(std::memory_order_relaxed);
    tail_ = word(own_->tail).load(std::memory_order_relaxed);
}

std::uint32_t RingEnd::room() const {
    const std::uint32_t used = head_ - word(other_->tail).load(std::memory_order_acquire);
    return used >= RING_BYTES ? 0 : RING_BYTES - used;
}

bool RingEnd::requests_broken() const {
    return head_ - word(other_->tail).load(std::memory_order_acquire) > RING_BYTES;
}

void RingEnd::put(const std::uint8_t* bytes, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) out_[(head_ + i) % RING_BYTES] = bytes[i];
    // A signal handler that publishes sees either none or all of these bytes.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    head_ += count;
}

void RingEnd::publish() {
    word(own_->head).store(head_, std::memory_order_release);
    wake_other();
}

void RingEnd::wake_other() {
    // After the head's store: either the other side sees the head before it
    // sleeps, or this load sees it asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::uint32_t asleep = SIDE_ASLEEP;
    if (word(other_->state).load(std::memory_order_relaxed) == SIDE_ASLEEP &&
        word(other_->state).compare_exchange_strong(asleep, SIDE_RUNNING, std::memory_order_seq_cst))
        ::syscall(SYS_futex, &other_->state, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

std::uint32_t RingEnd::waiting() const { return word(other_->head).load(std::memory_order_acquire) - tail_; }

void RingEnd::take(std::uint8_t* bytes, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) bytes[i] = in_[(tail_ + i) % RING_BYTES];
    tail_ += count;
    word(own_->tail).store(tail_, std::memory_order_release);
    // A side that waits for room sleeps until it has some.
    wake_other();
}

std::uint32_t RingEnd::note_cpu() {
    const int cpu = ::sched_getcpu();
    const std::uint32_t published = cpu < 0 ? 0 : static_cast<std::uint32_t>(cpu) + 1;
    word(own_->cpu).store(published, std::memory_order_relaxed);
    // An unknown CPU never matches the other side's, so the spin is bounded by time alone.
    return published == 0 ? UINT32_MAX : published;
}

void RingEnd::futex_sleep(int sleep_ms) {
    timespec limit{sleep_ms / 1000, static_cast<long>(sleep_ms % 1000) * 1'000'000};
    // Returns at once when the other side has already set the state back to running.
    ::syscall(SYS_futex, &own_->state, FUTEX_WAIT, SIDE_ASLEEP, &limit, nullptr, 0);
}

long long RingEnd::now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void RingEnd::give_way() { ::sched_yield(); }

void RingEnd::relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

}  // namespace tov::host
