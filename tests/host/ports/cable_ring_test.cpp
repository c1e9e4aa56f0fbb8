// The shared rings of version 3 between two threads standing for tov and the
// peer: bytes arrive whole and in order across the rings' ends, room is
// given back, and a side that sleeps is woken.
#include "host/ports/cable_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tov::host {
namespace {

constexpr int SLEEP_MS = 100;

// Messages of odd sizes, so that they wrap around the rings' ends at every
// offset, more than the ring holds in all: the peer echoes each one back.
TEST(CableRing, CarriesEveryByteInOrderBothWaysAcrossTheRingsEnds) {
    auto region = std::make_unique<RingRegion>();
    init_ring_region(*region);
    ASSERT_TRUE(ring_region_fits(*region, sizeof(RingRegion)));
    constexpr std::uint32_t TOTAL = 20 * RING_BYTES;
    std::vector<std::uint8_t> got;
    std::thread peer([&] {
        RingEnd end(region.get(), RingEnd::Role::peer);
        std::uint8_t buffer[RING_BYTES];
        for (std::uint32_t echoed = 0; echoed < TOTAL;) {
            while (!end.wait([&] { return end.waiting() != 0; }, SLEEP_MS)) {
            }
            const std::uint32_t n = end.waiting();
            ASSERT_LE(n, RING_BYTES);
            end.take(buffer, n);
            while (!end.wait([&] { return end.room() >= n; }, SLEEP_MS)) {
            }
            end.put(buffer, n);
            end.publish();
            echoed += n;
        }
    });
    RingEnd tov(region.get(), RingEnd::Role::tov);
    std::uint8_t next = 0;
    for (std::uint32_t size = 1, sent = 0; sent < TOTAL; size = size % 509 + 7) {
        const std::uint32_t n = std::min(size, TOTAL - sent);
        std::vector<std::uint8_t> message(n);
        for (std::uint8_t& b : message) b = next++;
        while (!tov.wait([&] { return tov.room() >= n; }, SLEEP_MS)) {
        }
        tov.put(message.data(), n);
        tov.publish();
        sent += n;
        // Take the echo of every message before the next, as tov takes each answer.
        while (got.size() < sent) {
            while (!tov.wait([&] { return tov.waiting() != 0; }, SLEEP_MS)) {
            }
            std::vector<std::uint8_t> part(tov.waiting());
            tov.take(part.data(), static_cast<std::uint32_t>(part.size()));
            got.insert(got.end(), part.begin(), part.end());
        }
    }
    peer.join();
    ASSERT_EQ(got.size(), TOTAL);
    for (std::uint32_t i = 0; i < TOTAL; ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i)) << "byte " << i;
    EXPECT_EQ(region->tov.head.load(), TOTAL);
    EXPECT_EQ(region->peer.tail.load(), TOTAL);
}

// A side that has gone to sleep on its futex is woken by the other's
// publish, long before its own time limit.
TEST(CableRing, APublishWakesASideThatSleeps) {
    auto region = std::make_unique<RingRegion>();
    init_ring_region(*region);
    constexpr int LONG_SLEEP_MS = 600'000;
    bool woken = false;
    std::thread peer([&] {
        RingEnd end(region.get(), RingEnd::Role::peer);
        woken = end.wait([&] { return end.waiting() != 0; }, LONG_SLEEP_MS);
    });
    RingEnd tov(region.get(), RingEnd::Role::tov);
    // The peer's spin ends at once while tov says it sleeps.
    region->tov.state.store(SIDE_ASLEEP);
    while (region->peer.state.load() != SIDE_ASLEEP) std::this_thread::yield();
    region->tov.state.store(SIDE_RUNNING);
    const std::uint8_t byte = 0x53;
    tov.put(&byte, 1);
    tov.publish();
    peer.join();
    EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace tov::host
