// The built tov's cable check on the virtual cable, where a test peer plays
// the loopback plug: a good plug, one with a stuck line and one with the
// lines crossed; and the watch, ended by a signal.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "host/process/line_test.h"
#include "support/child_process.h"
#include "support/socket_peer.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});

// A plug on the cable: the status lines are a function of the data lines,
// and tov gets `signal` at status read `signal_at` (0: never).
class Plug : public host::Port {
public:
    explicit Plug(std::function<std::uint8_t(std::uint8_t)> wiring, int signal = 0, std::uint64_t signal_at = 0)
        : wiring_(std::move(wiring)), signal_(signal), signal_at_(signal_at) {}
    void write_data(std::uint8_t v) override {
        data_ = v;
        ++data_writes;
    }
    void write_control(std::uint8_t) override {}
    std::uint8_t read_status() override {
        if (++reads_ == signal_at_ && pid > 0) ::kill(pid, signal_);
        return wiring_(data_);
    }
    std::atomic<pid_t> pid{0};
    std::atomic<int> data_writes{0};

private:
    std::function<std::uint8_t(std::uint8_t)> wiring_;
    std::atomic<std::uint8_t> data_{0};
    int signal_;
    std::uint64_t signal_at_;
    std::uint64_t reads_ = 0;
};

std::uint8_t line(bool on, std::uint8_t bit) { return on ? bit : 0; }

TEST(LineTestBinary, SaysForEachLineWhetherItArrivesAndPassesOnlyWithBoth) {
    using host::PC_CLOCK_BIT;
    using host::PC_DATA_BIT;
    using host::PEER_CLOCK_BIT;
    using host::PEER_DATA_BIT;
    struct Case {
        const char* plug;
        std::function<std::uint8_t(std::uint8_t)> wiring;
        const char* data;   // the verdict line on PC data -> peer data
        const char* clock;  // and on PC clock -> peer clock
        int status;
    };
    const std::vector<Case> cases = {
        {"good",
         [](std::uint8_t d) { return static_cast<std::uint8_t>(line(d & PC_DATA_BIT, PEER_DATA_BIT) | line(d & PC_CLOCK_BIT, PEER_CLOCK_BIT)); },
         "arrives", "arrives", 0},
        {"clock wire broken", [](std::uint8_t d) { return line(d & PC_DATA_BIT, PEER_DATA_BIT); }, "arrives", "stuck low", 1},
        {"nothing plugged in", [](std::uint8_t) { return static_cast<std::uint8_t>(0xFF); }, "stuck high", "stuck high", 1},
        {"wires crossed",
         [](std::uint8_t d) { return static_cast<std::uint8_t>(line(d & PC_DATA_BIT, PEER_CLOCK_BIT) | line(d & PC_CLOCK_BIT, PEER_DATA_BIT)); },
         "crossed with the other line", "crossed with the other line", 1},
    };
    for (const Case& c : cases) {
        Plug plug(c.wiring);
        test::SocketPeer peer(plug);
        test::ChildRun run = test::run_child(TOV, {peer.port_option(), "--line-test"}, UTF8);
        ASSERT_TRUE(run.end.ended) << c.plug;
        EXPECT_EQ(run.end.exit_status, c.status) << c.plug << ": " << run.out << run.err;
        EXPECT_EQ(run.err, "") << c.plug;
        EXPECT_NE(run.out.find(std::string("\nPC data -> peer data: ") + c.data), std::string::npos) << c.plug << ": " << run.out;
        EXPECT_NE(run.out.find(std::string("\nPC clock -> peer clock: ") + c.clock), std::string::npos) << c.plug << ": " << run.out;
        EXPECT_NE(run.out.find(c.status == 0 ? "Both lines pass." : "The cable fails the test."), std::string::npos) << run.out;
        ASSERT_TRUE(peer.wait_until_closed(test::CHILD_END_WAIT_MS)) << c.plug;
        EXPECT_EQ(peer.protocol_error(), "") << c.plug;
        EXPECT_EQ(plug.data_writes, 5) << c.plug << ": four combinations, then both lines low";
    }
}

// The watch on a good plug: the inputs follow the outputs as they step, one
// line at a time, until SIGTERM; the lines are left low.
TEST(LineTestBinary, TheWatchShowsTheLinesMoveUntilASignal) {
    Plug plug([](std::uint8_t d) { return static_cast<std::uint8_t>(line(d & 1, 0x08) | line(d & 2, 0x20)); }, SIGTERM, 250);
    test::SocketPeer peer(plug);
    test::ChildProcess tov(TOV, {peer.port_option(), "--line-test=watch"}, UTF8);
    plug.pid = tov.pid();
    test::ChildEnd end = tov.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_status, 0) << tov.out() << tov.err();
    const std::string out = tov.out();
    const std::size_t first = out.find("PC data 0, PC clock 0  ->  peer data 0, peer clock 0\n");
    const std::size_t second = out.find("PC data 1, PC clock 0  ->  peer data 1, peer clock 0\n");
    const std::size_t third = out.find("PC data 1, PC clock 1  ->  peer data 1, peer clock 1\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_LT(first, second) << out;
    EXPECT_LT(second, third) << out;
    EXPECT_NE(out.find("The watch is over."), std::string::npos) << out;
    ASSERT_TRUE(peer.wait_until_closed(test::CHILD_END_WAIT_MS));
}

// On a terminal the space bar ends the watch, which rewrites one line.
TEST(LineTestBinary, TheSpaceBarEndsTheWatchOnATerminal) {
    Plug plug([](std::uint8_t d) { return static_cast<std::uint8_t>(line(d & 1, 0x08) | line(d & 2, 0x20)); });
    test::SocketPeer peer(plug);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    test::ChildProcess tov(TOV, {peer.port_option(), "--line-test=watch"}, UTF8, "", slave);
    ASSERT_TRUE(tov.wait_for_stdout("PC data 0, PC clock 0  ->  peer data 0, peer clock 0")) << tov.out() << tov.err();
    ASSERT_EQ(::write(master, " ", 1), 1);
    test::ChildEnd end = tov.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_status, 0) << tov.err();
    EXPECT_NE(tov.out().find("The watch is over."), std::string::npos) << tov.out();
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace tov
