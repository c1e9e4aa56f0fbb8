// libtovcable against a tov played by the test on a raw socket: the
// operations it hands over and the bytes it answers, the sessions it
// refuses, where it listens, the lines served in lock-step with an
// emulator's thread, and a stop while it sleeps on version 3's ring.
// Plans: tov's cable port going through one against the library,
// and the reports and answers that break one.
#include <gtest/gtest.h>
#include <tovcable.h>

#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/ports/cable_port.h"
#include "host/ports/ring_transport.h"
#include "sim/peer_socket.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The library listening in a fresh directory, and tov's end connected to it.
class Tov {
public:
    Tov() {
        char why[200] = "";
        cable = tovcable_listen(dir_.path("cable").c_str(), why, sizeof why);
        EXPECT_NE(cable, nullptr) << why;
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, dir_.path("cable").c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(tovcable_accept(cable, 5000), TOVCABLE_OK);
    }
    ~Tov() {
        if (fd >= 0) ::close(fd);
        tovcable_close(cable);
    }
    void send(const Bytes& bytes) const { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
    void hang_up() {
        ::close(fd);
        fd = -1;
    }
    // Opens version 3: a new region, handed over with the hello.
    bool open_ring(host::RingRegion*& region) const {
        const int region_fd = host::create_ring_region(region);
        if (region_fd < 0) return false;
        const bool sent = host::send_ring_hello(fd, region_fd);
        ::close(region_fd);
        return sent;
    }
    // The answer bytes that have come, waiting up to `wait_ms` for `count`.
    Bytes answers(std::size_t count, int wait_ms = 5000) const {
        Bytes got;
        while (got.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) != 1) break;
            std::uint8_t buffer[64];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    tovcable* cable = nullptr;
    int fd = -1;

private:
    test::TempTree dir_;
};

tovcable_operation next(Tov& tov, int expected = TOVCABLE_OK) {
    tovcable_operation op{};
    EXPECT_EQ(tovcable_next(tov.cable, &op, 2000), expected) << tovcable_error(tov.cable);
    return op;
}

TEST(TovCable, HandsOverEachOperationInOrderAndAnswersOnVersionOne) {
    Tov tov;
    tov.send({'C', 0x0C, 'D', 3, 'S'});  // the read's second byte comes later
    tovcable_operation op = next(tov);
    EXPECT_EQ(op.kind, TOVCABLE_WRITE_CONTROL);
    EXPECT_EQ(op.value, 0x0C);
    op = next(tov);
    EXPECT_EQ(op.kind, TOVCABLE_WRITE_DATA);
    EXPECT_EQ(op.clock, 1u);
    EXPECT_EQ(tovcable_pc_lines(tov.cable), 3);
    tov.send({0});
    op = next(tov);
    EXPECT_EQ(op.kind, TOVCABLE_READ_STATUS);
    EXPECT_EQ(op.clock, 2u);
    EXPECT_EQ(tovcable_version(tov.cable), 1);
    tovcable_operation early{};
    EXPECT_EQ(tovcable_next(tov.cable, &early, 0), TOVCABLE_FAILED) << "a read waits for its answer";
    EXPECT_EQ(tovcable_answer(tov.cable, 0x28, 500), TOVCABLE_OK);
    EXPECT_EQ(tovcable_answer(tov.cable, 0x28, 0), TOVCABLE_FAILED) << "no second answer to one read";
    EXPECT_EQ(tovcable_next(tov.cable, &op, 0), TOVCABLE_TIMEOUT);
    tov.send({'S', 0});
    EXPECT_EQ(next(tov).kind, TOVCABLE_READ_STATUS);
    tovcable_answer(tov.cable, 0x08, 0);
    EXPECT_EQ(tovcable_next(tov.cable, &op, 0), TOVCABLE_TIMEOUT) << "answers go out when the cable waits";
    EXPECT_EQ(tov.answers(2), (Bytes{0x28, 0x08})) << "one byte per read, no lease, on version 1";
    tov.hang_up();
    next(tov, TOVCABLE_ENDED);
    tovcable_stats stats{};
    tovcable_get_stats(tov.cable, &stats);
    EXPECT_EQ(stats.operations, 4u);
    EXPECT_EQ(stats.round_trips, 2u);
}

TEST(TovCable, GrantsLeasesAndCountsWhatTovDidUnderThemOnVersionTwo) {
    Tov tov;
    tov.send({'V', 2, 'S', 0});
    EXPECT_EQ(next(tov).kind, TOVCABLE_READ_STATUS);
    EXPECT_EQ(tovcable_version(tov.cable), 2);
    tovcable_answer(tov.cable, 0x20, 10);
    tov.send({'U', 4, 0, 0, 0, 6, 0, 0, 0, 'S', 0});
    tovcable_operation op = next(tov);
    EXPECT_EQ(op.kind, TOVCABLE_LEASED);
    EXPECT_EQ(op.reads, 4u);
    EXPECT_EQ(op.writes, 6u);
    EXPECT_EQ(op.clock, 1u);
    op = next(tov);
    EXPECT_EQ(op.clock, 11u) << "the read after the ten leased operations";
    tovcable_answer(tov.cable, 0x08, TOVCABLE_FOREVER);
    tov.hang_up();
    next(tov, TOVCABLE_ENDED);
    tovcable_stats stats{};
    tovcable_get_stats(tov.cable, &stats);
    EXPECT_EQ(stats.operations, 12u);
    EXPECT_EQ(stats.status_reads, 6u);
    EXPECT_EQ(stats.leases, 2u);
    EXPECT_EQ(stats.leased, 10u);
}

TEST(TovCable, EndsABrokenSessionWithOneLine) {
    struct Case {
        Bytes bytes;
        std::uint32_t lease;  // the answer to a first 'S' among them
        const char* says;
    };
    const std::vector<Case> cases = {
        {{'X', 1}, 0, "a message that is not D, C or S 0: 88 1"},
        {{'S', 7}, 0, "a message that is not D, C or S 0: 83 7"},
        {{'V', 2, 'S', 0, 'U', 2, 0, 0, 0, 1, 0, 0, 0}, 2, "2 reads and 1 writes, more than the 2 operations granted"},
        {{'V', 2, 'D', 2, 'U', 1, 0, 0, 0, 0, 0, 0, 0}, 0, "more than the 0 operations granted"},
        {{'D', 2, 'D'}, 0, "the connection ended inside a message"},
        {{'V', 3, 'S', 0}, 0, "'V' 3 came without the region of shared memory"},
    };
    for (const Case& c : cases) {
        Tov tov;
        tov.send(c.bytes);
        tov.hang_up();
        int result = TOVCABLE_OK;
        for (int i = 0; i < 8 && result == TOVCABLE_OK; ++i) {
            tovcable_operation op{};
            result = tovcable_next(tov.cable, &op, 2000);
            if (result == TOVCABLE_OK && op.kind == TOVCABLE_READ_STATUS) tovcable_answer(tov.cable, 0, c.lease);
        }
        EXPECT_EQ(result, TOVCABLE_FAILED) << c.says;
        EXPECT_NE(std::string(tovcable_error(tov.cable)).find(c.says), std::string::npos)
            << c.says << " gave: " << tovcable_error(tov.cable);
    }
}

// The region arrives from whoever connects: a descriptor whose size can
// change under the mapping would let that process crash the library's host
// program (SIGBUS). Only a memfd sealed against it is mapped.
TEST(TovCable, RefusesARegionThatIsNotSealedAgainstChangesOfItsSize) {
    test::TempTree dir;
    struct Case {
        const char* what;
        int seals;       // -1: a regular file, not a memfd
        const char* says;
    };
    const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    for (const Case& c : std::vector<Case>{{"unsealed", 0, "not sealed"},
                                           {"without the seal of its seals", F_SEAL_SHRINK | F_SEAL_GROW, "not sealed"},
                                           {"only against growing", F_SEAL_GROW | F_SEAL_SEAL, "not sealed"},
                                           {"a regular file", -1, "not sealed"},
                                           {"sealed", all, ""}}) {
        const int fd = c.seals < 0 ? ::open(dir.path(c.what).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                                   : ::memfd_create("region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, host::RING_REGION_BYTES), 0);
        void* at = ::mmap(nullptr, host::RING_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(at, MAP_FAILED);
        host::init_ring_region(*static_cast<host::RingRegion*>(at));
        ::munmap(at, host::RING_REGION_BYTES);
        if (c.seals > 0) {
            ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, c.seals), 0);
        }

        Tov tov;
        ASSERT_TRUE(host::send_ring_hello(tov.fd, fd));
        tovcable_operation op{};
        const int result = tovcable_next(tov.cable, &op, 200);
        ::close(fd);
        if (c.says[0] == '\0') {
            EXPECT_EQ(result, TOVCABLE_TIMEOUT) << c.what << ": " << tovcable_error(tov.cable);
            EXPECT_EQ(tov.answers(2), (Bytes{'V', 3})) << c.what;
            continue;
        }
        EXPECT_EQ(result, TOVCABLE_FAILED) << c.what;
        EXPECT_NE(std::string(tovcable_error(tov.cable)).find(c.says), std::string::npos)
            << c.what << " gave: " << tovcable_error(tov.cable);
    }
}

// A tov that sends status reads and never takes an answer fills the
// socket: the library's send keeps the call's time limit, and says that tov
// owes it the answers' taking.
TEST(TovCableDeathTest, ASendToATovThatTakesNoAnswersKeepsTheTimeLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);  // a send without a limit would block here for ever
            Tov tov;
            std::thread reads([&] {
                const Bytes many = [] {
                    Bytes b;
                    for (int i = 0; i < 2048; ++i) b.insert(b.end(), {'S', 0});
                    return b;
                }();
                while (::send(tov.fd, many.data(), many.size(), MSG_NOSIGNAL) > 0) {
                }
            });
            reads.detach();
            int result = TOVCABLE_OK;
            while (result == TOVCABLE_OK) {
                tovcable_operation op{};
                result = tovcable_next(tov.cable, &op, 200);
                if (result == TOVCABLE_OK) tovcable_answer(tov.cable, 0, 0);
            }
            std::exit(result == TOVCABLE_TIMEOUT && tovcable_tov_owes(tov.cable) == 1 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TovCable, ListensWhereItIsToldAndServesOneTov) {
    test::TempTree dir;
    dir.file("taken", "keep me");
    struct Refused {
        std::string address;
        const char* says;
    };
    for (const Refused& r : std::vector<Refused>{{dir.path("taken"), "not a socket"},
                                                  {"tcp:70000", "a port from 0 to 65535"},
                                                  {"tcp:example.org:1", "is no IP address"},
                                                  {"unix:" + std::string(120, 'x'), "longer than"}}) {
        char why[200] = "";
        EXPECT_EQ(tovcable_listen(r.address.c_str(), why, sizeof why), nullptr) << r.address;
        EXPECT_NE(std::string(why).find(r.says), std::string::npos) << r.address << " gave: " << why;
    }
    EXPECT_EQ(dir.read("taken"), "keep me");

    char why[200] = "";
    tovcable* cable = tovcable_listen("tcp:0", why, sizeof why);
    ASSERT_NE(cable, nullptr) << why;
    const std::string address = tovcable_address(cable);
    ASSERT_EQ(address.rfind("tcp:127.0.0.1:", 0), 0u) << address;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(first, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(tovcable_accept(cable, 5000), TOVCABLE_OK);
    const int second = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(::connect(second, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << "a second tov is refused";
    EXPECT_EQ(tovcable_accept(cable, 0), TOVCABLE_FAILED);
    ::close(second);
    ::close(first);
    tovcable_close(cable);

    cable = tovcable_listen(dir.path("cable").c_str(), why, sizeof why);
    ASSERT_NE(cable, nullptr) << why;
    EXPECT_EQ(tovcable_accept(cable, 10), TOVCABLE_TIMEOUT);
    EXPECT_TRUE(dir.has("cable"));
    tovcable_close(cable);
    EXPECT_FALSE(dir.has("cable")) << "the socket file goes with the cable";
}

// One peer per socket: a second one refuses a socket on which a live peer
// listens, without a connection that the live one would take for its tov;
// a socket file left by a peer that has gone, or whose tov has come, is
// replaced, and a peer removes only its own socket file at its end.
TEST(TovCable, ASecondPeerLeavesALiveSocketAloneAndReplacesAStaleOne) {
    test::TempTree dir;
    const std::string path = dir.path("cable");
    char why[200] = "";
    tovcable* live = tovcable_listen(path.c_str(), why, sizeof why);
    ASSERT_NE(live, nullptr) << why;
    EXPECT_EQ(tovcable_listen(path.c_str(), why, sizeof why), nullptr);
    EXPECT_NE(std::string(why).find("another peer listens on this socket"), std::string::npos) << why;
    EXPECT_EQ(tovcable_accept(live, 0), TOVCABLE_TIMEOUT) << "the live peer saw a connection";
    tovcable_close(live);

    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    tovcable* first = tovcable_listen(path.c_str(), why, sizeof why);
    ASSERT_NE(first, nullptr) << "a stale socket file is replaced: " << why;

    const int tov = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(tov, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(tovcable_accept(first, 1000), TOVCABLE_OK);
    tovcable* second = tovcable_listen(path.c_str(), why, sizeof why);
    ASSERT_NE(second, nullptr) << "the first peer's tov has come, so it listens no more: " << why;
    tovcable_close(first);
    EXPECT_TRUE(dir.has("cable")) << "the first peer removed the second one's socket";
    tovcable_close(second);
    EXPECT_FALSE(dir.has("cable"));
    ::close(tov);
}

// The emulator's thread runs as far as tov's read at `at` and sets the
// lines for as long as they hold; the cable's thread serves tov from them.
TEST(TovCable, ServesTheLinesInLockStepWithAnEmulatorThread) {
    Tov tov;
    tovcable_set_lines(tov.cable, 0, 1);  // the emulator has run through operation 0
    int served = TOVCABLE_OK;
    std::thread cable_thread([&] { served = tovcable_serve(tov.cable, 5000); });

    tov.send({'V', 2, 'C', 0x0C, 'S', 0});
    std::uint64_t at = 0;
    ASSERT_EQ(tovcable_wait(tov.cable, &at, 5000), TOVCABLE_OK);
    EXPECT_EQ(at, 1u) << "the read waits: the emulator has not run as far";
    // The cable's thread has taken the read and waits: an answer would be there.
    EXPECT_TRUE(tov.answers(1, 0).empty()) << "no answer before the emulator has run";
    // The Spectrum waits for the PC's clock with its own clock up.
    tovcable_set_lines(tov.cable, 0x20, TOVCABLE_UNTIL_PC_CHANGES);
    EXPECT_EQ(tov.answers(5), (Bytes{0x20, 0xFF, 0xFF, 0xFF, 0xFF}));

    // The same value again holds the lines; a new one makes the next read wait.
    tov.send({'D', 0, 'S', 0});
    EXPECT_EQ(tov.answers(5), (Bytes{0x20, 0xFF, 0xFF, 0xFF, 0xFF}));
    tov.send({'D', 2, 'S', 0});
    ASSERT_EQ(tovcable_wait(tov.cable, &at, 5000), TOVCABLE_OK);
    EXPECT_EQ(at, 5u);
    EXPECT_EQ(tovcable_pc_lines(tov.cable), 2);
    // The emulator has seen the clock and runs 20 operations ahead with both lines up.
    tovcable_set_lines(tov.cable, 0x28, at + 21);
    EXPECT_EQ(tov.answers(5), (Bytes{0x28, 20, 0, 0, 0}));

    tovcable_stop(tov.cable);
    cable_thread.join();
    EXPECT_EQ(served, TOVCABLE_ENDED);
    EXPECT_EQ(tovcable_wait(tov.cable, &at, 0), TOVCABLE_ENDED);
    EXPECT_TRUE(tov.answers(1, 0).empty()) << "the connection is closed";
    std::uint8_t byte = 0;
    EXPECT_EQ(::recv(tov.fd, &byte, 1, MSG_DONTWAIT), 0) << "tov sees the end of the stream";
}

// On version 3 the cable's thread sleeps on the ring's futex while tov is
// silent, and looks at the socket only between sleeps: a stop wakes it.
TEST(TovCable, AStopWakesTheCableThreadAsleepOnTheRing) {
    Tov tov;
    host::RingRegion* region = nullptr;
    ASSERT_TRUE(tov.open_ring(region));

    int served = TOVCABLE_OK;
    std::thread cable_thread([&] { served = tovcable_serve(tov.cable, -1); });
    EXPECT_EQ(tov.answers(2), (Bytes{'V', 3}));
    while (host::word(region->peer.state).load() != host::SIDE_ASLEEP) std::this_thread::yield();
    tovcable_stop(tov.cable);
    EXPECT_EQ(host::word(region->peer.state).load(), host::SIDE_RUNNING) << "the stop has not woken the cable's thread";
    cable_thread.join();
    EXPECT_EQ(served, TOVCABLE_ENDED);
    host::unmap_ring_region(region);
}

// A Spectrum that answers each status read from a script: its status, its
// lease and its plan; and records what reaches it.
class PlanningSide : public sim::LeasingPort {
public:
    struct Answer {
        std::uint8_t status = 0;
        std::uint32_t lease = 0;
        std::vector<sim::PlanStep> plan;
    };
    explicit PlanningSide(std::vector<Answer> answers) : answers_(std::move(answers)) {}
    void write_data(std::uint8_t v) override { events.push_back("D" + std::to_string(v)); }
    void write_control(std::uint8_t v) override { events.push_back("C" + std::to_string(v)); }
    std::uint8_t read_status() override {
        events.push_back("S");
        now_ = next_ < answers_.size() ? answers_[next_++] : Answer{};
        return now_.status;
    }
    std::uint32_t lease() const override { return now_.lease; }
    void pass(std::uint32_t reads, std::uint32_t writes) override {
        events.push_back("P" + std::to_string(reads) + "/" + std::to_string(writes));
    }
    std::size_t plan(sim::PlanStep* steps, std::size_t max) const override {
        const std::size_t count = std::min(max, now_.plan.size());
        std::copy_n(now_.plan.begin(), count, steps);
        return count;
    }
    std::vector<std::string> events;

private:
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    Answer now_;
};

constexpr std::uint8_t CLOCK = TOVCABLE_PC_CLOCK;

// tov's cable port against the library, in shared memory and on the
// socket: the writes a plan expects and the reads right after them cost no
// round trip, anything else ends the plan, and the peer sees every
// operation in order, as on version 1.
TEST(TovCablePlans, TovGoesThroughAPlanWithoutRoundTripsAndThePeerSeesEveryOperation) {
  for (const int version : {3, 4}) {
    SCOPED_TRACE("version " + std::to_string(version));
    test::TempTree dir;
    const std::string path = dir.path("cable");
    PlanningSide side({
        {0x00, 50, {{CLOCK, CLOCK, 0x28, 40}, {CLOCK, 0, 0x00, 40}, {CLOCK, CLOCK, 0x28, 40}}},
        {0x28, 40, {}},  // the read the plan answered: the peer's own answer agrees
        {0x20, 5, {{CLOCK, CLOCK, 0x28, 40}}},
        {0x00, 0, {}},
    });
    sim::CableListener listener;
    ASSERT_EQ(listener.listen("unix:" + path), "");
    sim::CableEnd end = sim::CableEnd::broken;
    std::thread peer([&] {
        if (listener.accept(5000).empty()) end = listener.serve(side, [] { return false; }, 5000);
    });
    std::vector<std::uint8_t> statuses;
    {
        std::unique_ptr<host::CablePort> cable = host::make_socket_cable(path, "cable", version);
        host::CablePort& port = *cable;
        ASSERT_EQ(port.open(), "");
        statuses.push_back(port.read_status());  // a round trip, with the plan
        statuses.push_back(port.read_status());  // under the lease
        port.write_data(3);                      // the plan's first step
        statuses.push_back(port.read_status());  // its answer
        port.write_data(3);                      // under the step's lease
        statuses.push_back(port.read_status());
        port.write_data(1);                      // the second step...
        port.write_data(1);                      // ...and a write before its read ends the plan
        statuses.push_back(port.read_status());  // a round trip, with a plan of one step
        port.write_data(0);                      // not the value it expects: the plan ends
        statuses.push_back(port.read_status());
        port.write_control(8);
        EXPECT_EQ(port.round_trips(), 3u);
    }
    peer.join();
    EXPECT_EQ(end, sim::CableEnd::tov_closed) << listener.error();
    EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0x00, 0x00, 0x28, 0x28, 0x20, 0x00}));
    EXPECT_EQ(side.events, (std::vector<std::string>{"S", "P1/0", "D3", "S", "P1/1", "D1", "D1", "S", "D0", "S", "C8"}));
    EXPECT_EQ(listener.stats().round_trips, 3u);
    EXPECT_EQ(listener.stats().planned_reads, 1u);
    EXPECT_EQ(listener.stats().port_ops, 12u);
  }
}

// tov played on the raw ring: the plan's bytes as they travel, and the step
// reports and answers that break it, each ending the session with its line.
TEST(TovCablePlans, AStepOutsideThePlanOrAnAnswerThatDiffersFromItBreaksTheSession) {
    using Bytes8 = std::vector<std::uint8_t>;
    auto step = [](std::uint8_t value, std::uint32_t reads, std::uint32_t writes) {
        Bytes8 m = {'T', value};
        for (std::uint32_t n : {reads, writes})
            for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        return m;
    };
    const Bytes8 lease_used_up = {'U', 10, 0, 0, 0, 0, 0, 0, 0};
    auto after = [](Bytes8 first, const Bytes8& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    struct Case {
        const char* what;
        std::vector<tovcable_step> plan;
        Bytes8 report;
        std::uint8_t answer;  // to the read the plan answered, and its lease
        std::uint32_t answer_lease;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a step the plan does not have", {}, step(2, 1, 0), 0, 0, "beyond the plan's 0 steps"},
        {"a value the step does not allow", {{CLOCK, CLOCK, 0x28, 3}}, step(0, 1, 0), 0, 0, "does not allow"},
        {"more than the step's lease", {{CLOCK, CLOCK, 0x28, 3}}, step(2, 3, 2), 0, 0, "beyond the step's lease of 3"},
        {"a step after the answer's lease", {{CLOCK, CLOCK, 0x28, 3}}, after(lease_used_up, step(2, 1, 0)), 0, 0,
         "after the lease had run out"},
        {"an answer that differs from the plan", {{CLOCK, CLOCK, 0x28, 3}}, step(2, 1, 0), 0x20, 3,
         "differs from the plan (status 40"},
        {"an answer with a shorter lease than tov used", {{CLOCK, CLOCK, 0x28, 3}}, step(2, 3, 0), 0x28, 1,
         "(status 40, a lease of 1)"},
    };
    for (const Case& c : cases) {
        Tov tov;
        host::RingRegion* region = nullptr;
        ASSERT_TRUE(tov.open_ring(region));
        host::RingEnd ring(region);
        const Bytes8 read = {'S', 0};
        ring.put(read.data(), 2);
        ring.publish();
        EXPECT_EQ(next(tov).kind, TOVCABLE_READ_STATUS) << c.what;
        EXPECT_EQ(tovcable_answer_plan(tov.cable, 0x00, 10, c.plan.data(), c.plan.size()), TOVCABLE_OK);
        tovcable_operation op{};
        EXPECT_EQ(tovcable_next(tov.cable, &op, 0), TOVCABLE_TIMEOUT) << "the answer goes out";
        Bytes8 answer(ring.waiting());
        ring.take(answer.data(), static_cast<std::uint32_t>(answer.size()));
        Bytes8 expected = {0x00, 10, 0, 0, 0, static_cast<std::uint8_t>(c.plan.size())};
        if (!c.plan.empty()) expected.insert(expected.end(), {CLOCK, CLOCK, 0x28, 3, 0, 0, 0});
        EXPECT_EQ(answer, expected) << c.what;

        ring.put(c.report.data(), static_cast<std::uint32_t>(c.report.size()));
        ring.publish();
        // What comes before the fault is handed over; the read that the plan
        // answered is answered otherwise than planned.
        int result = TOVCABLE_OK;
        while ((result = tovcable_next(tov.cable, &op, 500)) == TOVCABLE_OK) {
            if (op.kind != TOVCABLE_READ_STATUS) continue;
            EXPECT_EQ(op.planned, 1) << c.what;
            EXPECT_EQ(tovcable_answer(tov.cable, c.answer, c.answer_lease), TOVCABLE_FAILED) << c.what;
        }
        EXPECT_EQ(result, TOVCABLE_FAILED) << c.what;
        EXPECT_NE(std::string(tovcable_error(tov.cable)).find(c.line), std::string::npos)
            << c.what << ": " << tovcable_error(tov.cable);
        host::unmap_ring_region(region);
    }
}

}  // namespace
}  // namespace tov
