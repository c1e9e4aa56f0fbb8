// tov's end of the shared rings of version 3 against libtovcable's own end
// of them: bytes arrive whole and in order across the rings' ends, room is
// given back, and every wait of either side is ended by the side it waits
// for, as docs/virtual-cable.md says who wakes whom.
#include "host/ports/cable_ring.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ring.h"  // libtovcable's end

namespace tov::host {
namespace {

constexpr int SLEEP_MS = 100;
constexpr int LONG_SLEEP_MS = 600'000;

// A region as tov makes it, mapped by tov and, through its descriptor, by
// the library's end.
class Rings {
public:
    Rings() {
        const int fd = create_ring_region(region);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ring_map(&peer, fd), RING_MAPPED);
        ::close(fd);
        tov = RingEnd(region);
    }
    ~Rings() {
        ring_unmap(&peer);
        unmap_ring_region(region);
    }
    Rings(const Rings&) = delete;
    Rings& operator=(const Rings&) = delete;

    RingRegion* region = nullptr;
    RingEnd tov;
    ring_end peer{};
};

// Messages of odd sizes, so that they wrap around the rings' ends at every
// offset, more than the ring holds in all: the peer echoes each one back.
TEST(CableRing, CarriesEveryByteInOrderBothWaysAcrossTheRingsEnds) {
    Rings rings;
    constexpr std::uint32_t TOTAL = 20 * RING_BYTES;
    std::atomic<bool> sent_all{false};
    std::atomic<bool> broken{false};
    std::thread peer([&] {
        std::uint8_t buffer[RING_BYTES];
        for (std::uint32_t echoed = 0; echoed < TOTAL && !sent_all;) {
            const long n = ring_take(&rings.peer, buffer, sizeof buffer);
            if (n < 0 || (n > 0 && !ring_send(&rings.peer, buffer, static_cast<std::size_t>(n)))) {
                broken = true;
                return;
            }
            if (n == 0) ring_wait(&rings.peer, SLEEP_MS);
            echoed += static_cast<std::uint32_t>(n);
        }
    });
    RingEnd& tov = rings.tov;
    std::vector<std::uint8_t> got;
    std::uint8_t next = 0;
    for (std::uint32_t size = 1, sent = 0; sent < TOTAL && !broken; size = size % 509 + 7) {
        const std::uint32_t n = std::min(size, TOTAL - sent);
        std::vector<std::uint8_t> message(n);
        for (std::uint8_t& b : message) b = next++;
        while (!tov.wait([&] { return tov.room() >= n || broken; }, SLEEP_MS)) {
        }
        if (broken) break;
        tov.put(message.data(), n);
        tov.publish();
        sent += n;
        // Take the echo of every message before the next, as tov takes each answer.
        while (got.size() < sent && !broken) {
            if (!tov.wait([&] { return tov.waiting() != 0 || broken; }, SLEEP_MS)) continue;
            std::vector<std::uint8_t> part(std::min(tov.waiting(), RING_BYTES));
            tov.take(part.data(), static_cast<std::uint32_t>(part.size()));
            got.insert(got.end(), part.begin(), part.end());
        }
    }
    sent_all = true;
    peer.join();
    ASSERT_FALSE(broken) << "the peer found the ring broken, or no room for its echo";
    ASSERT_EQ(got.size(), TOTAL);
    for (std::uint32_t i = 0; i < TOTAL; ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i)) << "byte " << i;
    EXPECT_EQ(word(rings.region->tov.head).load(), TOTAL);
    EXPECT_EQ(word(rings.region->tov.tail).load(), TOTAL);
    EXPECT_EQ(word(rings.region->peer.tail).load(), TOTAL);
}

// Every wait, and the side that ends it. A side that sleeps has stored 1
// into its state; the side it waits for changes it back to 0 (and calls the
// futex) when it gives what was awaited. Here the sleeper is only its state.
TEST(CableRing, EachSideWakesTheOtherForEveryWait) {
    struct Case {
        const char* wait;
        bool tov_sleeps;  // else the peer
        void (*give)(Rings&);
    };
    const std::vector<Case> cases = {
        {"tov waits for an answer", true,
         [](Rings& r) {
             const std::uint8_t answer = 0;
             ASSERT_TRUE(ring_send(&r.peer, &answer, 1));
         }},
        {"tov waits for room in its request ring", true,
         [](Rings& r) {
             std::vector<std::uint8_t> bytes(16);
             ASSERT_EQ(ring_take(&r.peer, bytes.data(), bytes.size()), 16);
         }},
        {"the peer waits for tov's messages", false,
         [](Rings& r) {
             const std::uint8_t message[2] = {'S', 0};
             r.tov.put(message, 2);
             r.tov.publish();
         }},
        {"the peer waits for room for its answers", false,
         [](Rings& r) {
             std::uint8_t byte = 0;
             r.tov.take(&byte, 1);
         }},
    };
    for (const Case& c : cases) {
        Rings rings;
        // A request ring with room for one more message, and one answer waiting.
        std::vector<std::uint8_t> fill(RING_BYTES - 2, 0x44);
        rings.tov.put(fill.data(), RING_BYTES - 2);
        rings.tov.publish();
        const std::uint8_t answer = 0x20;
        ASSERT_TRUE(ring_send(&rings.peer, &answer, 1));
        std::uint32_t& state = c.tov_sleeps ? rings.region->tov.state : rings.region->peer.state;
        word(state).store(SIDE_ASLEEP);
        c.give(rings);
        EXPECT_EQ(word(state).load(), SIDE_RUNNING) << c.wait << ": the sleeper is not woken";
    }
}

void futex_wait(std::uint32_t& state, int limit_ms) {
    timespec limit{limit_ms / 1000, static_cast<long>(limit_ms % 1000) * 1'000'000};
    ::syscall(SYS_futex, &state, FUTEX_WAIT, SIDE_ASLEEP, &limit, nullptr, 0);
}

// A peer asleep on its futex is woken by tov's publish, long before its
// own time limit: tov sets its state back to running.
TEST(CableRing, TovsPublishWakesAPeerThatSleeps) {
    Rings rings;
    RingRegion* region = rings.region;
    std::atomic<bool> woken{false};
    std::thread peer([&] {
        word(region->peer.state).store(SIDE_ASLEEP);
        if (word(region->tov.head).load() == 0) futex_wait(region->peer.state, LONG_SLEEP_MS);
        woken = word(region->peer.state).load() == SIDE_RUNNING && word(region->tov.head).load() == 1;
    });
    while (word(region->peer.state).load() != SIDE_ASLEEP) std::this_thread::yield();
    const std::uint8_t byte = 0x53;
    rings.tov.put(&byte, 1);
    rings.tov.publish();
    peer.join();
    EXPECT_TRUE(woken);
}

// tov sleeps on its own futex, and the library's answer wakes it.
TEST(CableRing, ThePeersAnswerWakesATovThatSleeps) {
    Rings rings;
    RingRegion* region = rings.region;
    // tov's spin ends at once while the peer says it sleeps.
    word(region->peer.state).store(SIDE_ASLEEP);
    std::thread peer([&] {
        while (word(region->tov.state).load() != SIDE_ASLEEP) std::this_thread::yield();
        const std::uint8_t byte = 0x20;
        ring_send(&rings.peer, &byte, 1);
    });
    const bool woken = rings.tov.wait([&] { return rings.tov.waiting() != 0; }, LONG_SLEEP_MS);
    peer.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(word(region->tov.state).load(), SIDE_RUNNING);
}

}  // namespace
}  // namespace tov::host
