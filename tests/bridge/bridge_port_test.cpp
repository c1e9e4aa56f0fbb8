// tov's bridge port against a board played by the test on a
// pseudo-terminal: the version check at open, and how a command is kept
// whole over a serial line that loses, damages or repeats messages or
// whose board restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/message_reader.h"
#include "host/base/end.h"
#include "host/ports/bridge_port.h"
#include "line_watch.h"

namespace tov::host {
namespace {

// The board's end of a pseudo-terminal: reads tov's commands and answers
// each as `answer` says, on a thread of its own.
class FakeBoard {
public:
    // Gets each sound command and the number of it; writes what is to go back.
    using Answer = std::function<std::vector<std::uint8_t>(const bridge::Message&, int)>;

    explicit FakeBoard(Answer answer) : answer_(std::move(answer)) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        device_ = ::ptsname(master_);
        const int slave = ::open(device_.c_str(), O_RDWR | O_NOCTTY);
        termios mode{};
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
        ::close(slave);
        ::pipe(stop_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBoard() {
        ::write(stop_[1], "x", 1);
        thread_.join();
        if (master_ >= 0) ::close(master_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    const std::string& device() const { return device_; }
    const std::vector<bridge::Message>& commands() const { return commands_; }  // after the board is gone
    // The board goes (the pseudo-terminal closes) when its n-th command
    // comes, without answering it, as a board unplugged.
    void hang_up_at(int n) { hang_up_at_ = n; }
    // Waits (at most `ms`) until `done` holds for the commands so far.
    bool wait_for(const std::function<bool(const std::vector<bridge::Message>&)>& done, int ms = 10'000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(commands_); });
    }

    static std::vector<std::uint8_t> message(std::uint8_t type, std::uint8_t seq, std::vector<std::uint8_t> payload,
                                             std::uint8_t boot = 7) {
        std::vector<std::uint8_t> bytes(MSG_MAX);
        bytes.resize(bridge::encode_message(type, seq, payload.data(), static_cast<std::uint16_t>(payload.size()),
                                            bytes.data()));
        bytes[3] = boot;
        // The check value covers the boot count: computed afresh.
        std::uint16_t crc = 0xFFFF;
        for (std::size_t i = 1; i < bytes.size() - 2; ++i) crc = bridge_crc_step(crc, bytes[i]);
        bytes[bytes.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
        bytes[bytes.size() - 1] = static_cast<std::uint8_t>(crc & 0xFF);
        return bytes;
    }
    static std::vector<std::uint8_t> hello(std::uint8_t seq, std::uint8_t protocol = BRIDGE_PROTOCOL_VERSION) {
        return message(BRIDGE_REPLY_HELLO, seq, {protocol, 1, 0, 0});
    }

private:
    void serve() {
        bridge::MessageReader reader;
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents != 0) return;
            std::uint8_t bytes[512];
            const ssize_t got = ::read(master_, bytes, sizeof bytes);
            for (ssize_t i = 0; i < got; ++i) {
                if (!reader.take(bytes[i])) continue;
                int number = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(reader.message());
                    number = static_cast<int>(commands_.size());
                }
                changed_.notify_all();
                if (number == hang_up_at_) {
                    ::close(master_);
                    master_ = -1;
                    return;
                }
                const std::vector<std::uint8_t> out = answer_(reader.message(), number);
                if (!out.empty()) ::write(master_, out.data(), out.size());
            }
        }
    }

    Answer answer_;
    int master_ = -1;
    int stop_[2] = {-1, -1};
    std::string device_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bridge::Message> commands_;
    std::atomic<int> hang_up_at_{0};
};

TEST(BridgePort, OpenSaysWhichAvrdudeCommandFlashesABoardWithNoOrAnOldFirmware) {
    struct Case {
        const char* what;
        FakeBoard::Answer answer;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"silent", [](const bridge::Message&, int) { return std::vector<std::uint8_t>{}; }, "no answer from the bridge's firmware"},
        {"old", [](const bridge::Message& m, int) { return FakeBoard::hello(m.seq, 0); }, "speaks protocol 0, tov protocol 1"},
        {"garbage", [](const bridge::Message&, int) { return std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\r', '\n'}; },
         "no answer from the bridge's firmware"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard board(c.answer);
        BridgePort port(board.device(), "bridge:" + board.device(), 300);
        const std::string error = port.open();
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find("avrdude -p atmega328p -c arduino -P " + board.device()), std::string::npos) << error;
    }
    FakeBoard good([](const bridge::Message& m, int) { return FakeBoard::hello(m.seq); });
    BridgePort port(good.device(), "bridge", 300);
    EXPECT_EQ(port.open(), "");
}

TEST(BridgePort, ACommandWhoseAnswerIsDamagedOrLostIsSentAgainUnderItsNumberAndTakenOnce) {
    // The first answer to the SEND is damaged, the second never comes, the
    // third is sound; stale answers of earlier numbers are passed over.
    FakeBoard board([](const bridge::Message& m, int n) {
        if (m.type == BRIDGE_CMD_HELLO) return FakeBoard::hello(m.seq);
        std::vector<std::uint8_t> sent = FakeBoard::message(BRIDGE_REPLY_SENT, m.seq, {0});
        if (n == 2) {
            sent[7] ^= 0x10;
            return sent;
        }
        if (n == 3) return std::vector<std::uint8_t>{};
        std::vector<std::uint8_t> stale = FakeBoard::message(BRIDGE_REPLY_SENT, static_cast<std::uint8_t>(m.seq - 1), {1});
        stale.insert(stale.end(), sent.begin(), sent.end());
        return stale;
    });
    {
        BridgePort port(board.device(), "bridge", 300);
        ASSERT_EQ(port.open(), "");
        Frame frame{};
        frame.length = 3;
        frame.payload[0] = 0x06;
        EXPECT_TRUE(port.link().send_frame(frame));
    }
    const std::vector<bridge::Message>& c = board.commands();
    ASSERT_EQ(c.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(c[i].type, BRIDGE_CMD_SEND);
        EXPECT_EQ(c[i].seq, c[1].seq) << "the same command, not a new one";
        EXPECT_EQ(c[i].length, 3u);
    }
}

TEST(BridgePort, ABoardThatRestartsFailsTheExchangeUnderWayAndThenServesAgain) {
    // The board answers the RECEIVE with its boot message (a reset), then
    // the next RECEIVE with a frame under its new boot count.
    FakeBoard board([](const bridge::Message& m, int n) {
        if (m.type == BRIDGE_CMD_HELLO) return FakeBoard::hello(m.seq);
        if (n == 2) return FakeBoard::message(BRIDGE_REPLY_HELLO, 0, {1, 1, 0, 1}, 8);
        return FakeBoard::message(BRIDGE_REPLY_FRAME, m.seq, {1, 0, 1, 0, 0x0F}, 8);
    });
    BridgePort port(board.device(), "bridge", 300);
    ASSERT_EQ(port.open(), "");
    Frame frame{};
    EXPECT_FALSE(port.link().receive_within(frame, 3000));
    ASSERT_TRUE(port.link().receive_within(frame, 3000));
    EXPECT_EQ(frame.length, 1u);
    EXPECT_EQ(frame.payload[0], 0x0F);
    EXPECT_EQ(frame.payload[1], 0);
}

TEST(BridgePort, TheMainLoopsListenTakesTheStartAndTheFrameTheBoardHeard) {
    FakeBoard board([](const bridge::Message& m, int) {
        if (m.type == BRIDGE_CMD_HELLO) return FakeBoard::hello(m.seq);
        if (m.type != BRIDGE_CMD_LISTEN) return std::vector<std::uint8_t>{};
        std::vector<std::uint8_t> out = FakeBoard::message(BRIDGE_REPLY_START, m.seq, {});
        const std::vector<std::uint8_t> frame = FakeBoard::message(BRIDGE_REPLY_FRAME, m.seq, {1, 1, 1, 0, 'a', 'b'});
        out.insert(out.end(), frame.begin(), frame.end());
        return out;
    });
    BridgePort port(board.device(), "bridge", 300);
    ASSERT_EQ(port.open(), "");
    Link& link = port.link();
    Frame frame{};
    int turns = 0;
    while (!link.receive_frame(frame) && ++turns < 1000) {
    }
    ASSERT_LT(turns, 1000);
    EXPECT_EQ(link.start_requests(), 1u);
    EXPECT_FALSE(link.start_answered());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload.data())), "ab");
}

TEST(BridgePort, AfterTheBoardRestartsTheFirstFrameItHearsIsTakenThoughItsNumberIsTheOneTovHadLast) {
    // Frame 1 heard before the reset; after it the board numbers its
    // frames afresh from 1. As the firmware does, it drops a frame heard
    // that the command says tov has already.
    FakeBoard board([](const bridge::Message& m, int n) {
        if (m.type == BRIDGE_CMD_HELLO) return FakeBoard::hello(m.seq);
        if (m.type != BRIDGE_CMD_LISTEN) return std::vector<std::uint8_t>{};
        if (n == 2) return FakeBoard::message(BRIDGE_REPLY_FRAME, m.seq, {1, 1, 1, 0, 'a', 'b'});
        if (n == 3) return FakeBoard::message(BRIDGE_REPLY_HELLO, 0, {1, 1, 0, 1}, 8);
        if (m.payload[0] == 1) return std::vector<std::uint8_t>{};
        return FakeBoard::message(BRIDGE_REPLY_FRAME, m.seq, {1, 1, 1, 0, 'c', 'd'}, 8);
    });
    BridgePort port(board.device(), "bridge", 300);
    ASSERT_EQ(port.open(), "");
    Link& link = port.link();
    for (const char* expected : {"ab", "cd"}) {
        Frame frame{};
        int turns = 0;
        while (!link.receive_frame(frame) && ++turns < 3000) {
        }
        ASSERT_LT(turns, 3000) << expected;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload.data())), expected);
    }
}

TEST(BridgePortDeathTest, OnceTovIsAskedToEndABoardThatSaysNothingHoldsNoExchangeUp) {
    // A service's SIGTERM comes while the board, silent, carries out a SEND:
    // the exchange gives up instead of asking again for half a minute, and
    // the later ones fail without a command, so the request's own failure
    // paths run out at once and tov ends in order.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::size_t sends = 0;
            {
                catch_end_signals(EndSignals::orderly);
                // One signal only: a second would end the process at once.
                bool signalled = false;
                FakeBoard board([&signalled](const bridge::Message& m, int) {
                    if (m.type == BRIDGE_CMD_HELLO) return FakeBoard::hello(m.seq);
                    if (m.type == BRIDGE_CMD_SEND && !signalled) {
                        signalled = true;
                        ::raise(SIGTERM);
                    }
                    return std::vector<std::uint8_t>{};
                });
                BridgePort port(board.device(), "bridge", 300);
                if (port.open() != "") _exit(3);
                Frame frame{};
                frame.length = 1;
                frame.payload[0] = 0x06;
                if (port.link().send_frame(frame) || port.link().send_frame(frame)) _exit(4);
                if (port.read_status() != 0) _exit(5);
                for (const bridge::Message& m : board.commands()) sends += m.type == BRIDGE_CMD_SEND ? 1 : 0;
            }
            _exit(sends == 1 ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

// A board whose inputs show `peer(n)` at the n-th read of its lines, as a
// Spectrum's program that toggles them by itself would; SIGTERM comes at
// read `signal_at` (0: never).
FakeBoard::Answer lines_board(std::uint8_t (*peer)(int), int signal_at = 0) {
    auto reads = std::make_shared<int>(0);
    return [=](const bridge::Message& m, int) {
        if (m.type == BRIDGE_CMD_HELLO) return FakeBoard::hello(m.seq);
        if (m.type != BRIDGE_CMD_LINES || m.length < 2) return std::vector<std::uint8_t>{};
        if (m.payload[0] == 0 && ++*reads == signal_at) ::raise(SIGTERM);
        return FakeBoard::message(BRIDGE_REPLY_LINES, m.seq, {peer(*reads), m.payload[1]});
    };
}

std::uint8_t toggling_spectrum(int read) {
    if (read < 50) return 0;
    if (read < 150) return PEER_DATA_BIT;
    if (read < 180) return PEER_DATA_BIT | PEER_CLOCK_BIT;
    return PEER_CLOCK_BIT;
}

// The PC's lines as tov set them, in order.
std::vector<int> lines_set(const std::vector<bridge::Message>& commands) {
    std::vector<int> set;
    for (const bridge::Message& m : commands)
        if (m.type == BRIDGE_CMD_LINES && m.payload[0] == 1) set.push_back(m.payload[1]);
    return set;
}

TEST(BridgeLineWatch, ShowsEachChangeTheBoardReportsInOrderAndLeavesTheLinesLow) {
    // The outputs step after reads 100 and 200; the Spectrum's lines change
    // at reads 50, 150 and 180; the watch ends after read 210, its 211th
    // read not shown.
    std::string out;
    std::vector<int> set;
    {
        FakeBoard board(lines_board(toggling_spectrum));
        BridgePort port(board.device(), "bridge", 300);
        ASSERT_EQ(port.open(), "");
        out = bridgetest::watch(port, 211);
        ASSERT_TRUE(board.wait_for([](const std::vector<bridge::Message>& c) { return lines_set(c).size() == 4; }));
        set = lines_set(board.commands());
    }
    EXPECT_EQ(out, std::string(bridgetest::BRIDGE_WATCH_HEADER) +
                       "PC data 0, PC clock 0  ->  peer data 0, peer clock 0\n"
                       "PC data 0, PC clock 0  ->  peer data 1, peer clock 0\n"
                       "PC data 1, PC clock 0  ->  peer data 1, peer clock 0\n"
                       "PC data 1, PC clock 0  ->  peer data 1, peer clock 1\n"
                       "PC data 1, PC clock 0  ->  peer data 0, peer clock 1\n"
                       "PC data 1, PC clock 1  ->  peer data 0, peer clock 1\n"
                       "The watch is over.\n");
    EXPECT_EQ(set, (std::vector<int>{0, 1, 3, 0}));
}

// SIGTERM at read 120, with PC data up: the exchanges fail from then on,
// the read it cut short is not shown, and releasing the port still tells
// the board to drive its lines low. The exit status says what went wrong.
int watch_until_a_signal() {
    catch_end_signals(EndSignals::orderly);
    FakeBoard board(lines_board(toggling_spectrum, 120));
    BridgePort port(board.device(), "bridge", 300);
    if (port.open() != "") return 3;
    const std::string out = bridgetest::watch(port, 0);
    const std::string want = std::string(bridgetest::BRIDGE_WATCH_HEADER) +
                             "PC data 0, PC clock 0  ->  peer data 0, peer clock 0\n"
                             "PC data 0, PC clock 0  ->  peer data 1, peer clock 0\n"
                             "PC data 1, PC clock 0  ->  peer data 1, peer clock 0\n"
                             "The watch is over.\n";
    if (out != want) return std::fprintf(stderr, "the watch wrote:\n%s", out.c_str()), 4;
    port.release();
    return board.wait_for([](const std::vector<bridge::Message>& c) { return lines_set(c) == std::vector<int>{0, 1, 0}; })
               ? 0
               : 5;
}

TEST(BridgeLineWatchDeathTest, AnEndSignalEndsTheWatchAndTheBoardIsStillToldToDriveItsLinesLow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(watch_until_a_signal()), ::testing::ExitedWithCode(0), "");
}

TEST(BridgeLineWatchDeathTest, ABoardUnpluggedMidWatchEndsTovSayingSo) {
    // The board goes at its 125th command, unanswered, after the step of
    // read 100: tov ends with status 1 after what it showed so far (here on
    // stderr, beside its last line).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakeBoard board(lines_board(toggling_spectrum));
            board.hang_up_at(125);
            BridgePort port(board.device(), "bridge:" + board.device(), 300);
            if (port.open() != "") _exit(3);
            bridgetest::watch(port, 0, STDERR_FILENO);
            _exit(4);
        },
        ::testing::ExitedWithCode(1),
        "PC data 1, PC clock 0  ->  peer data 1, peer clock 0\ntov: bridge:/dev/pts/[0-9]+: the serial device "
        "/dev/pts/[0-9]+ is gone");
}
}  // namespace
}  // namespace tov::host
