// Version 3 of the virtual cable: the region of shared memory that tov and
// the peer share, and tov's end of it. The region holds two byte rings,
// the requests (tov's messages, as in version 2) and the answers (the
// peer's), and for each side the head of the ring it writes, the tail of the
// ring it reads, the CPU it last ran on and its state (running or asleep),
// which is also the futex it sleeps on. tovcable_wire.h gives the layout,
// docs/virtual-cable.md the order of the memory operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tovcable_wire.h"

namespace tov::host {

// The hello on the socket: 'V' 3 'S' 0 with the region's descriptor; the
// peer's answer: 'V' 3.
inline constexpr std::size_t RING_HELLO = TOVCABLE_WIRE_HELLO;
inline constexpr std::size_t RING_HELLO_ANSWER = TOVCABLE_WIRE_HELLO_ANSWER;

inline constexpr std::uint32_t RING_MAGIC = TOVCABLE_RING_MAGIC;
inline constexpr std::uint32_t RING_BYTES = TOVCABLE_RING_BYTES;
inline constexpr std::uint32_t RING_REGION_BYTES = TOVCABLE_RING_REGION_BYTES;

inline constexpr std::uint32_t SIDE_RUNNING = TOVCABLE_SIDE_RUNNING;
inline constexpr std::uint32_t SIDE_ASLEEP = TOVCABLE_SIDE_ASLEEP;

// The region as the wire lays it out; its words are shared with the peer
// and reached only atomically, through word().
using RingSide = tovcable_ring_side;
using RingRegion = tovcable_ring_region;

inline std::atomic_ref<std::uint32_t> word(std::uint32_t& shared) { return std::atomic_ref<std::uint32_t>(shared); }

static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(alignof(RingSide) >= std::atomic_ref<std::uint32_t>::required_alignment);

// Fills in a new region (all zero but the magic and the sizes).
void init_ring_region(RingRegion& region);

// A memfd holding a new region, sealed against shrinking and growing, and
// its mapping. -1 and nullptr on failure (errno tells why).
int create_ring_region(RingRegion*& mapped);
void unmap_ring_region(RingRegion* region);

// tov's end of the region: what it sends (the requests), what it receives
// (the answers), and how it waits for the peer.
class RingEnd {
public:
    RingEnd() = default;
    explicit RingEnd(RingRegion* region);

    bool attached() const { return region_ != nullptr; }

    // Sending: bytes that fit before the peer has taken more; 0 as well
    // when the peer has broken the ring.
    std::uint32_t room() const;
    // The peer has put its tail of the requests past tov's head (or more
    // than a ring behind it): the ring is broken.
    bool requests_broken() const;
    // Copies `count` bytes (at most room()) into the ring, not yet visible.
    void put(const std::uint8_t* bytes, std::uint32_t count);
    // Makes what was put visible, and wakes the peer if it sleeps.
    void publish();
    // Wakes the peer if it sleeps.
    void wake_other();

    // Receiving: bytes the peer has published and tov not taken.
    // More than a ring's worth means the peer broke the ring.
    std::uint32_t waiting() const;
    // Copies `count` bytes (at most waiting()) out and gives their room back.
    void take(std::uint8_t* bytes, std::uint32_t count);

    // Waits until `ready()`: spins while the peer runs on another CPU
    // (at most SPIN_NS), then sleeps on the futex for at most `sleep_ms`.
    // True when ready; false when the sleep ran out (or a signal or a
    // spurious wake ended it) with nothing ready.
    template <class Ready>
    bool wait(Ready ready, int sleep_ms) {
        if (ready()) return true;
        if (spin(ready)) return true;
        return sleep(ready, sleep_ms);
    }

private:
    template <class Ready>
    bool spin(Ready ready) {
        const std::uint32_t me = note_cpu();
        const long long begun = now_ns();
        for (unsigned look = 1;; ++look) {
            if (ready()) return true;
            if (word(other_->state).load(std::memory_order_relaxed) != SIDE_RUNNING) return false;
            // On this CPU the peer runs only when tov gives way;
            // elsewhere it may wait behind another process.
            const bool here = word(other_->cpu).load(std::memory_order_relaxed) == me;
            if (here || look % 64 == 0) {
                if (now_ns() - begun > SPIN_NS) return false;
                give_way();
            } else {
                relax();
            }
        }
    }
    template <class Ready>
    bool sleep(Ready ready, int sleep_ms) {
        word(own_->state).store(SIDE_ASLEEP, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ready()) futex_sleep(sleep_ms);
        word(own_->state).store(SIDE_RUNNING, std::memory_order_seq_cst);
        note_cpu();
        return ready();
    }

    // Publishes tov's CPU; returns it as published (plus 1).
    std::uint32_t note_cpu();
    void futex_sleep(int sleep_ms);
    static long long now_ns();
    static void relax();
    // Lets a process that waits for this CPU run, if there is one.
    static void give_way();

    // A spin ends after this long even while the peer runs.
    static constexpr long long SPIN_NS = 20'000;

    RingRegion* region_ = nullptr;
    RingSide* own_ = nullptr;
    RingSide* other_ = nullptr;
    std::uint8_t* out_ = nullptr;  // the requests
    std::uint8_t* in_ = nullptr;   // the answers
    std::uint32_t head_ = 0;       // put, perhaps not yet published
    std::uint32_t tail_ = 0;       // taken
};

}  // namespace tov::host
