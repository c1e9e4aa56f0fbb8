// The built tov unattended: with standard input a pipe (or --service on a
// terminal) it reads no keys, writes whole dated lines, and ends in order,
// with status 0 and the port released, on SIGTERM, SIGINT or SIGHUP; --log
// keeps a dated copy of the console in both modes, and a log that cannot be
// written is said once and costs nothing else.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/socket_peer.h"
#include "support/stuck_pipe.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});

// A Spectrum that is switched on and idle, and that sends tov a signal at
// status read `at` (0: never).
class SignallingSpectrum : public host::Port {
public:
    SignallingSpectrum(int signal, std::uint64_t at) : signal_(signal), at_(at) {}
    void write_data(std::uint8_t) override {}
    void write_control(std::uint8_t) override {}
    std::uint8_t read_status() override {
        if (++reads_ == at_ && pid > 0) ::kill(pid, signal_);
        return 0x00;
    }
    std::atomic<pid_t> pid{0};

private:
    int signal_;
    std::uint64_t at_;
    std::uint64_t reads_ = 0;
};

// The lines with text, each without its first 20 characters (the date and
// time that LineLog puts first) when `undated`.
std::vector<std::string> text_lines(const std::string& text, bool undated = false) {
    std::vector<std::string> out;
    for (const std::string& line : test::lines_of(text))
        if (!line.empty()) out.push_back(undated ? line.substr(line.size() < 20 ? line.size() : 20) : line);
    return out;
}

const std::regex DATED(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*)");

bool all_dated(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        if (!std::regex_match(line, DATED)) return false;
    return !lines.empty();
}

TEST(Service, EndsInOrderOnASignalWithDatedLinesAndTheSameLinesInItsLog) {
    // Reads enough to show that the space piped in at the start ended nothing.
    constexpr std::uint64_t SIGNAL_AT = 3000;
    enum class Input { Pipe, Terminal };
    struct Case {
        const char* name;
        Input input;
        std::vector<std::string> options;
        int signal;
    };
    const std::vector<Case> cases = {
        {"pipe, SIGTERM", Input::Pipe, {}, SIGTERM},
        {"pipe, SIGINT", Input::Pipe, {}, SIGINT},
        {"pipe, SIGHUP", Input::Pipe, {}, SIGHUP},
        {"terminal with --service, SIGTERM", Input::Terminal, {"--service"}, SIGTERM},
    };
    for (const Case& c : cases) {
        test::TempTree tree;
        SignallingSpectrum spectrum(c.signal, SIGNAL_AT);
        test::SocketPeer peer(spectrum);
        int master = -1, slave = -1;
        termios before{};
        if (c.input == Input::Terminal) {
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            ASSERT_EQ(::tcgetattr(slave, &before), 0);
        }
        std::vector<std::string> args = c.options;
        args.push_back(peer.port_option());
        args.push_back("--log=" + tree.path("tov.log"));
        test::ChildProcess tov(TOV, args, UTF8, tree.root(), slave);
        spectrum.pid = tov.pid();
        if (c.input == Input::Pipe) {
            ASSERT_TRUE(tov.write_stdin(" "));
        } else {
            ASSERT_EQ(::write(master, " ", 1), 1);
        }
        test::ChildEnd end = tov.wait();
        ASSERT_TRUE(end.ended) << c.name;
        EXPECT_EQ(end.exit_status, 0) << c.name << ": " << tov.out() << tov.err();
        EXPECT_EQ(tov.err(), "") << c.name;
        // The peer counts the read at which it signalled once tov has its
        // answer: its count is whole only once it has seen tov go.
        ASSERT_TRUE(peer.wait_until_closed(test::CHILD_END_WAIT_MS)) << c.name << ": the port is released";
        EXPECT_GE(peer.status_reads(), SIGNAL_AT) << c.name << ": the space is no key";
        EXPECT_EQ(peer.protocol_error(), "") << c.name;

        const std::vector<std::string> out = text_lines(tov.out());
        EXPECT_TRUE(all_dated(out)) << c.name << ": " << tov.out();
        EXPECT_EQ(tov.out().find('\x1b'), std::string::npos) << c.name << ": no screen clear";
        EXPECT_EQ(tov.out().back(), '\n') << c.name;
        ASSERT_GE(out.size(), 3u) << c.name;
        EXPECT_NE(out[out.size() - 2].find("───────────────── start ───"), std::string::npos) << c.name;
        EXPECT_NE(out.back().find("───────────────── End programm ───"), std::string::npos) << c.name;
        // A log line gets the date before its own time: "2026-12-25 09:05:07 ─── start".
        EXPECT_TRUE(std::regex_match(out[out.size() - 2], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (─)+ start (─)+$)")))
            << out[out.size() - 2];
        const std::string log = tree.read("tov.log");
        EXPECT_TRUE(all_dated(text_lines(log))) << log;
        EXPECT_EQ(text_lines(log, true), text_lines(tov.out(), true)) << c.name;
        if (c.input == Input::Terminal) {
            termios after{};
            ASSERT_EQ(::tcgetattr(slave, &after), 0);
            EXPECT_EQ(after.c_lflag, before.c_lflag) << "a service leaves the terminal's mode alone";
            ::close(slave);
            ::close(master);
        }
    }
}

// On a terminal the console stays as it was, and the log is appended to,
// dated; a log that cannot be written (a full disk) is said once.
TEST(Service, TheLogOnATerminalIsAppendedDatedAndAFailingLogIsSaidOnce) {
    test::TempTree tree;
    tree.file("tov.log", "an earlier line\n");
    for (const std::string& log : {tree.path("tov.log"), std::string("/dev/full")}) {
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        SignallingSpectrum spectrum(SIGTERM, 0);
        test::SocketPeer peer(spectrum);
        test::ChildProcess tov(TOV, {peer.port_option(), "--log=" + log, "B_hello"}, UTF8, tree.root(), slave);
        ASSERT_TRUE(tov.wait_for_stdout("transmit string")) << tov.out() << tov.err();
        ASSERT_EQ(::write(master, " ", 1), 1);
        test::ChildEnd end = tov.wait();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exit_status, 0) << log << tov.err();
        EXPECT_NE(tov.out().find("\n     ╔═══"), std::string::npos) << "the console is as it always was";
        EXPECT_FALSE(std::regex_search(tov.out(), std::regex(R"(\d{4}-\d\d-\d\d)"))) << tov.out();
        if (log == "/dev/full") {
            EXPECT_EQ(tov.err(), "tov: cannot write the log /dev/full: No space left on device (tov goes on without it)\n");
        } else {
            EXPECT_EQ(tov.err(), "");
            std::vector<std::string> lines = text_lines(tree.read("tov.log"));
            ASSERT_GE(lines.size(), 4u);
            EXPECT_EQ(lines[0], "an earlier line");
            lines.erase(lines.begin());
            EXPECT_TRUE(all_dated(lines)) << tree.read("tov.log");
            EXPECT_NE(lines.back().find("End programm"), std::string::npos);
        }
        ::close(slave);
        ::close(master);
    }
}

// A log that cannot be opened, a FIFO that nobody reads among them (an open
// that waited for a reader would never reach the port), is said once, and tov
// serves without it.
TEST(Service, ALogThatCannotBeOpenedIsSaidOnceAndTovServesOn) {
    test::TempTree tree;
    ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string log;
        std::string why;
    };
    const std::vector<Case> cases = {
        {tree.path("fifo"), "nobody reads the FIFO"},
        {tree.path("no/such/dir/tov.log"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SignallingSpectrum spectrum(SIGTERM, 3000);
        test::SocketPeer peer(spectrum);
        test::ChildProcess tov(TOV, {peer.port_option(), "--log=" + c.log}, UTF8, tree.root());
        spectrum.pid = tov.pid();
        test::ChildEnd end = tov.wait();
        ASSERT_TRUE(end.ended) << c.log;
        EXPECT_EQ(end.exit_status, 0) << c.log << tov.err();
        EXPECT_EQ(tov.err(), "tov: cannot open the log " + c.log + ": " + c.why + " (tov goes on without it)\n");
        ASSERT_TRUE(peer.wait_until_closed(test::CHILD_END_WAIT_MS)) << c.log;
        EXPECT_GE(peer.status_reads(), 3000u) << c.log << ": tov served";
        EXPECT_NE(tov.out().find("End programm"), std::string::npos) << tov.out();
    }
}

// stdout and stderr on one pipe, as with 2>&1: tov's line on stderr starts a
// line of its own after a log line that is left unfinished, on a terminal
// as much as unattended.
TEST(Service, AStderrLineStartsALineOfItsOwn) {
    for (bool terminal : {true, false}) {
        int master = -1, slave = -1;
        if (terminal) {
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        }
        SignallingSpectrum spectrum(SIGTERM, 0);
        test::SocketPeer peer(spectrum);
        peer.hang_up_after(1000);
        test::ChildProcess tov("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", TOV, peer.port_option()}, UTF8, "", slave);
        test::ChildEnd end = tov.wait();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exit_status, 1) << tov.out();
        const std::string line = "tov: the peer at " + peer.port_option().substr(7) + " closed the connection\n";
        ASSERT_GT(tov.out().size(), line.size()) << tov.out();
        EXPECT_TRUE(tov.out().ends_with("─────────────────────────\n" + line)) << terminal << ": " << tov.out();
        if (terminal) {
            ::close(slave);
            ::close(master);
        }
    }
}

// Standard output (a journal or a pipe) and the log (a FIFO) whose readers
// are alive but do not read: each holds a line a moment at most, so tov
// serves on and ends in order on SIGTERM, with each said once on stderr.
// Waiting for them, tov would never reach its 3,000 status reads, nor end.
TEST(Service, OutputsWhoseReadersDoNotReadHoldUpNeitherServingNorTheEnd) {
    test::TempTree tree;
    const std::string out_fifo = tree.path("out"), log_fifo = tree.path("log");
    ASSERT_EQ(::mkfifo(out_fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(log_fifo.c_str(), 0600), 0);
    test::StuckPipe out(out_fifo);
    test::StuckPipe log(log_fifo);
    SignallingSpectrum spectrum(SIGTERM, 3000);
    test::SocketPeer peer(spectrum);
    test::ChildProcess tov("/bin/sh", {"-c", "exec \"$0\" \"$@\" >" + out_fifo, TOV, peer.port_option(), "--log=" + log_fifo},
                           UTF8, tree.root());
    spectrum.pid = tov.pid();
    test::ChildEnd end = tov.wait();
    ASSERT_TRUE(end.ended) << tov.err();
    EXPECT_EQ(end.exit_status, 0) << tov.err();
    EXPECT_EQ(tov.err(), "tov: cannot write the log standard output: nobody reads it (tov goes on without it)\n"
                         "tov: cannot write the log " + log_fifo + ": nobody reads it (tov goes on without it)\n");
    ASSERT_TRUE(peer.wait_until_closed(test::CHILD_END_WAIT_MS));
    EXPECT_GE(peer.status_reads(), 3000u) << "tov served";
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(log.take(), "");
}

}  // namespace
}  // namespace tov
