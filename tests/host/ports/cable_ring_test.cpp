// tov's end of the shared rings of version 3 against a peer that the test
// plays on the region's words as docs/virtual-cable.md lays them out: bytes
// arrive whole and in order across the rings' ends, room is given back, and
// a side that sleeps on its futex is woken.
#include "host/ports/cable_ring.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tov::host {
namespace {

constexpr int SLEEP_MS = 100;
constexpr int LONG_SLEEP_MS = 600'000;

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value, int limit_ms) {
    timespec limit{limit_ms / 1000, static_cast<long>(limit_ms % 1000) * 1'000'000};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, value, &limit, nullptr, 0);
}

// The peer's end: it reads the requests and writes the answers.
class Peer {
public:
    explicit Peer(RingRegion& region) : r_(region) {}
    std::uint32_t waiting() const { return r_.tov.head.load(std::memory_order_acquire) - taken_; }
    std::uint32_t room() const { return RING_BYTES - (put_ - r_.tov.tail.load(std::memory_order_acquire)); }
    void take(std::uint8_t* bytes, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) bytes[i] = r_.requests[(taken_ + i) % RING_BYTES];
        taken_ += count;
        r_.peer.tail.store(taken_, std::memory_order_release);
        wake_tov();
    }
    void send(const std::uint8_t* bytes, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) r_.answers[(put_ + i) % RING_BYTES] = bytes[i];
        put_ += count;
        r_.peer.head.store(put_, std::memory_order_release);
        wake_tov();
    }

private:
    void wake_tov() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::uint32_t asleep = SIDE_ASLEEP;
        if (r_.tov.state.compare_exchange_strong(asleep, SIDE_RUNNING))
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&r_.tov.state), FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }

    RingRegion& r_;
    std::uint32_t taken_ = 0;
    std::uint32_t put_ = 0;
};

std::unique_ptr<RingRegion> new_region() {
    auto region = std::make_unique<RingRegion>();
    init_ring_region(*region);
    return region;
}

// Messages of odd sizes, so that they wrap around the rings' ends at every
// offset, more than the ring holds in all: the peer echoes each one back.
TEST(CableRing, CarriesEveryByteInOrderBothWaysAcrossTheRingsEnds) {
    auto region = new_region();
    constexpr std::uint32_t TOTAL = 20 * RING_BYTES;
    std::atomic<bool> sent_all{false};
    std::atomic<std::uint32_t> broken_with{0};  // a count of waiting bytes that no ring holds
    std::thread peer([&] {
        Peer end(*region);
        std::uint8_t buffer[RING_BYTES];
        for (std::uint32_t echoed = 0; echoed < TOTAL && !sent_all;) {
            const std::uint32_t n = end.waiting();
            if (n > RING_BYTES) {
                broken_with = n;
                return;
            }
            if (n == 0 || end.room() < n) {
                std::this_thread::yield();
                continue;
            }
            end.take(buffer, n);
            end.send(buffer, n);
            echoed += n;
        }
    });
    RingEnd tov(region.get());
    std::vector<std::uint8_t> got;
    std::uint8_t next = 0;
    for (std::uint32_t size = 1, sent = 0; sent < TOTAL && broken_with == 0; size = size % 509 + 7) {
        const std::uint32_t n = std::min(size, TOTAL - sent);
        std::vector<std::uint8_t> message(n);
        for (std::uint8_t& b : message) b = next++;
        while (!tov.wait([&] { return tov.room() >= n || broken_with != 0; }, SLEEP_MS)) {
        }
        if (broken_with != 0) break;
        tov.put(message.data(), n);
        tov.publish();
        sent += n;
        // Take the echo of every message before the next, as tov takes each answer.
        while (got.size() < sent && broken_with == 0) {
            if (!tov.wait([&] { return tov.waiting() != 0 || broken_with != 0; }, SLEEP_MS)) continue;
            std::vector<std::uint8_t> part(std::min(tov.waiting(), RING_BYTES));
            tov.take(part.data(), static_cast<std::uint32_t>(part.size()));
            got.insert(got.end(), part.begin(), part.end());
        }
    }
    sent_all = true;
    peer.join();
    ASSERT_EQ(broken_with, 0u) << "the peer found more requests than the ring holds";
    ASSERT_EQ(got.size(), TOTAL);
    for (std::uint32_t i = 0; i < TOTAL; ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i)) << "byte " << i;
    EXPECT_EQ(region->tov.head.load(), TOTAL);
    EXPECT_EQ(region->tov.tail.load(), TOTAL);
    EXPECT_EQ(region->peer.tail.load(), TOTAL);
}

// A peer asleep on its futex is woken by tov's publish, long before its
// own time limit: tov sets its state back to running.
TEST(CableRing, TovsPublishWakesAPeerThatSleeps) {
    auto region = new_region();
    std::atomic<bool> woken{false};
    std::thread peer([&] {
        region->peer.state.store(SIDE_ASLEEP);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (region->tov.head.load() == 0) futex_wait(region->peer.state, SIDE_ASLEEP, LONG_SLEEP_MS);
        woken = region->peer.state.load() == SIDE_RUNNING && region->tov.head.load() == 1;
    });
    RingEnd tov(region.get());
    while (region->peer.state.load() != SIDE_ASLEEP) std::this_thread::yield();
    const std::uint8_t byte = 0x53;
    tov.put(&byte, 1);
    tov.publish();
    peer.join();
    EXPECT_TRUE(woken);
}

// tov waits on its own futex, and the peer's answer wakes it.
TEST(CableRing, ThePeersAnswerWakesATovThatSleeps) {
    auto region = new_region();
    // tov's spin ends at once while the peer says it sleeps.
    region->peer.state.store(SIDE_ASLEEP);
    std::thread peer([&] {
        while (region->tov.state.load() != SIDE_ASLEEP) std::this_thread::yield();
        const std::uint8_t byte = 0x20;
        Peer(*region).send(&byte, 1);
    });
    RingEnd tov(region.get());
    const bool woken = tov.wait([&] { return tov.waiting() != 0; }, LONG_SLEEP_MS);
    peer.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(region->tov.state.load(), SIDE_RUNNING);
}

}  // namespace
}  // namespace tov::host
