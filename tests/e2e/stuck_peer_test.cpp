// The built tov against peers that misbehave on the virtual cable: one that
// floods tov with bytes and never reads, one that reads and never answers,
// one that hangs up before its first answer, and a second tov on a cable
// that tov-peer already serves. Whatever the peer does, the end signals,
// the space key and the peer's going end tov, with the terminal given back.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/socket_peer.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::string PEER = TOV_BINARY_DIR "/tov-peer";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});
constexpr int STUCK_WAIT_MS = 20'000;
constexpr int MUTE_LOOK_MS = 10;
constexpr int FLOOD_STEADY_LOOKS = 30;

// A peer that accepts one connection and then does one bad thing.
class BadPeer {
public:
    enum class Way {
        flood,    // sends bytes without end and never reads
        mute,     // reads everything and never answers
        hang_up,  // closes the connection before it answers anything
        lease_and_hang_up,  // answers the first status read with a lease for ever, then closes
    };

    explicit BadPeer(Way way) : way_(way) {
        path_ = tree_.path("cable");
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_fd_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~BadPeer() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }

    std::string port(int version = 1) const { return (version == 2 ? "--port=unix2:" : "--port=unix:") + path_; }
    std::string name() const { return "unix:" + path_; }

    // Waits until the peer has done its bad thing long enough that tov is
    // stuck in it: tov's sends fill the socket (flood), or tov waits for the
    // answer to a status read (mute).
    bool wait_until_stuck() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(STUCK_WAIT_MS), [this] { return stuck_; });
    }

private:
    void set_stuck() {
        std::lock_guard lock(mutex_);
        stuck_ = true;
        changed_.notify_all();
    }

    void serve() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        constexpr int ROUND_LIMIT = 10'000'000;
        if (way_ == Way::hang_up) {
            ::close(fd);
            return;
        }
        if (way_ == Way::lease_and_hang_up) {
            std::string got;
            char byte = 0;
            for (int i = 0; i < 64 && got.find('S') == std::string::npos && ::recv(fd, &byte, 1, 0) == 1; ++i) got += byte;
            const std::uint8_t answer[5] = {0, 0xFF, 0xFF, 0xFF, 0xFF};
            ::send(fd, answer, sizeof answer, MSG_NOSIGNAL);
            ::close(fd);
            return;
        }
        std::vector<std::uint8_t> bytes(4096, 0);
        int unread = -1, same = 0;
        for (int round = 0; round < ROUND_LIMIT && !stop_; ++round) {
            if (way_ == Way::flood) {
                ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN) break;
                // What tov sent and we left unread stops growing: tov is
                // blocked in a send of its own.
                int now = 0;
                ::ioctl(fd, FIONREAD, &now);
                same = now > 0 && now == unread ? same + 1 : 0;
                unread = now;
                if (same == FLOOD_STEADY_LOOKS) set_stuck();
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, MUTE_LOOK_MS);
            } else {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, MUTE_LOOK_MS) <= 0) continue;
                ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) break;
                if (n > 0 && std::memchr(bytes.data(), 'S', static_cast<std::size_t>(n)) != nullptr) set_stuck();
            }
        }
        ::close(fd);
    }

    test::TempTree tree_;
    Way way_;
    std::string path_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stuck_ = false;
    std::thread thread_;
};

struct Terminal {
    Terminal() {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    }
    ~Terminal() {
        ::close(slave);
        ::close(master);
    }
    bool normal() const {
        termios now{};
        return ::tcgetattr(slave, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
    }
    int master = -1;
    int slave = -1;
};

// Before the mend, a handler's release of the port sent tov's last writes
// with a blocking send: a peer that never reads kept tov alive for ever.
TEST(StuckPeer, EndSignalsEndTovWhetherThePeerFloodsItOrNeverAnswers) {
    for (BadPeer::Way way : {BadPeer::Way::flood, BadPeer::Way::mute}) {
        for (int number : {SIGTERM, SIGINT, SIGHUP}) {
            const int version = number == SIGINT ? 1 : 2;
            const std::string what = std::string(way == BadPeer::Way::flood ? "flood" : "mute") + ", " +
                                     strsignal(number) + ", version " + std::to_string(version);
            BadPeer peer(way);
            Terminal terminal;
            test::ChildProcess tov(TOV, {peer.port(version)}, UTF8, "", terminal.slave);
            ASSERT_TRUE(peer.wait_until_stuck()) << what << ": " << tov.out() << tov.err();
            ::kill(tov.pid(), number);
            test::ChildEnd end = tov.wait();
            ASSERT_TRUE(end.ended) << what << ": tov still runs";
            EXPECT_EQ(end.signal, number) << what;
            EXPECT_TRUE(terminal.normal()) << what << ": the terminal is back";
        }
    }
}

// Unattended (standard input a pipe), SIGTERM ends tov in order also while
// a peer floods it or leaves it waiting: the exchange gives up, the end line
// is logged and the status is 0, as a service manager's stop expects.
TEST(StuckPeer, UnattendedASignalEndsTovInOrderWhileThePeerHoldsIt) {
    for (BadPeer::Way way : {BadPeer::Way::mute, BadPeer::Way::flood}) {
        const char* what = way == BadPeer::Way::flood ? "flood" : "mute";
        BadPeer peer(way);
        test::ChildProcess tov(TOV, {peer.port(2)}, UTF8);
        ASSERT_TRUE(peer.wait_until_stuck()) << what << ": " << tov.out() << tov.err();
        ::kill(tov.pid(), SIGTERM);
        test::ChildEnd end = tov.wait();
        ASSERT_TRUE(end.ended) << what << ": tov still runs";
        EXPECT_EQ(end.exit_status, 0) << what << ": " << tov.err();
        EXPECT_NE(tov.out().find("End programm"), std::string::npos) << what << ": " << tov.out();
    }
}

// The space key ends tov as at rest while it waits for an answer that does
// not come; after 10 s it says once what it waits for.
TEST(StuckPeer, ASilentPeerIsNamedAfterTenSecondsAndTheSpaceKeyStillEndsTov) {
    BadPeer peer(BadPeer::Way::mute);
    Terminal terminal;
    test::ChildProcess tov(TOV, {peer.port()}, UTF8, "", terminal.slave);
    ASSERT_TRUE(peer.wait_until_stuck()) << tov.out() << tov.err();
    const std::string notice = "tov: waiting for the peer at " + peer.name() + ": no answer for 10 s";
    ASSERT_TRUE(tov.wait_for_stderr(notice, 30'000)) << tov.err();
    ASSERT_EQ(::write(terminal.master, " ", 1), 1);
    test::ChildEnd end = tov.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_status, 0) << tov.err();
    EXPECT_NE(tov.out().find("End programm"), std::string::npos) << tov.out();
    EXPECT_EQ(test::lines_of(tov.err()).size(), 1u) << "one line: " << tov.err();
    EXPECT_TRUE(terminal.normal());
}

TEST(StuckPeer, APeerThatHangsUpBeforeItsFirstAnswerIsOneClearLine) {
    for (int version : {1, 2}) {
        BadPeer peer(BadPeer::Way::hang_up);
        test::ChildRun run = test::run_child(TOV, {peer.port(version)}, UTF8);
        ASSERT_TRUE(run.end.ended) << version;
        EXPECT_EQ(run.end.exit_status, 1) << version;
        std::vector<std::string> lines = test::lines_of(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find("closed the connection before its first answer"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("one tov at a time"), std::string::npos) << lines[0];
    }
}

// A peer that speaks only version 1 takes 'V' 2 for a broken message and
// hangs up: tov asked for version 2 says what may be wrong.
TEST(StuckPeer, AVersionOnePeerAskedForVersionTwoIsOneClearLine) {
    struct Quiet : host::Port {
        void write_data(std::uint8_t) override {}
        void write_control(std::uint8_t) override {}
        std::uint8_t read_status() override { return 0; }
    } spectrum;
    test::SocketPeer peer(spectrum);
    test::ChildRun run = test::run_child(TOV, {"--port=unix2:" + peer.path()}, UTF8);
    ASSERT_TRUE(run.end.ended);
    EXPECT_EQ(run.end.exit_status, 1);
    EXPECT_EQ(run.err, "tov: the peer at unix2:" + peer.path() +
                           " closed the connection before its first answer (a peer serves one tov at a time; this one "
                           "may not speak version 2 of the cable)\n");
    ASSERT_TRUE(peer.wait_until_closed(test::CHILD_END_WAIT_MS));
    EXPECT_NE(peer.protocol_error(), "") << "the peer saw a message it does not know";
}

// A lease lasts for ever, but the peer that granted it has gone: tov still
// finds that out and ends, though it needs no answer.
TEST(StuckPeer, APeerThatHangsUpUnderALongLeaseEndsTov) {
    BadPeer peer(BadPeer::Way::lease_and_hang_up);
    test::ChildRun run = test::run_child(TOV, {peer.port(2)}, UTF8);
    ASSERT_TRUE(run.end.ended);
    EXPECT_EQ(run.end.exit_status, 1);
    EXPECT_EQ(run.err, "tov: the peer at unix2:" + peer.name().substr(5) + " closed the connection\n");
}

// tov-peer serves one tov; a second one that comes meanwhile is refused at
// once and says so, and the first session goes on.
TEST(StuckPeer, ASecondTovOnACableThatIsServedIsRefusedAtOnce) {
    test::TempTree tree;
    const std::string cable = tree.path("cable");
    test::ChildProcess peer(PEER, {"--listen=" + cable, "idle:20000", "version", "quit"}, UTF8, tree.root());
    ASSERT_TRUE(peer.wait_for_stdout("listening on")) << peer.err();
    test::ChildProcess first(TOV, {"--port=unix2:" + cable}, UTF8, tree.root());
    ASSERT_TRUE(peer.wait_for_stdout("tov connected")) << peer.err();
    test::ChildRun second = test::run_child(TOV, {"--port=unix2:" + cable}, UTF8);
    ASSERT_TRUE(second.end.ended);
    EXPECT_EQ(second.end.exit_status, 1);
    EXPECT_EQ(second.out, "") << "nothing before the port is open";
    std::vector<std::string> lines = test::lines_of(second.err);
    ASSERT_EQ(lines.size(), 1u) << second.err;
    EXPECT_NE(lines[0].find("connection refused"), std::string::npos) << lines[0];

    test::ChildEnd end = first.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_status, 0) << first.err();
    EXPECT_EQ(peer.wait().exit_status, 0) << peer.out();
}

// tov-peer's --timeout counts only time in which tov owes it something: a
// tov that rests under the peer's own lease (an idle of some 2.5 s here) is
// not silent, on each version that has leases.
TEST(StuckPeer, ATovRestingUnderThePeersLeaseOutlastsThePeersTimeout) {
    for (const char* version : {"unix2:", "shm:"}) {
        test::TempTree tree;
        const std::string cable = tree.path("cable");
        test::ChildProcess peer(PEER, {"--listen=" + cable, "--timeout=1", "idle:20000", "version", "quit"}, UTF8,
                                tree.root());
        ASSERT_TRUE(peer.wait_for_stdout("listening on")) << peer.err();
        test::ChildRun tov = test::run_child(TOV, {std::string("--port=") + version + cable}, UTF8);
        const test::ChildEnd peer_end = peer.wait();
        ASSERT_TRUE(tov.end.ended && peer_end.ended);
        EXPECT_EQ(peer_end.exit_status, 0) << version << peer.out() << peer.err();
        EXPECT_NE(peer.out().find("3 of 3 actions done"), std::string::npos) << version << peer.out();
        EXPECT_EQ(tov.end.exit_status, 0) << version << tov.err;
    }
}

}  // namespace
}  // namespace tov
