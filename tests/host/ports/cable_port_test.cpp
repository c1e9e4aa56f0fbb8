// The virtual cable's tov side (the cable port on its transports) against a
// listening test peer: message bytes
// and their order, the raw status byte, the end of the connection from
// either side, and the connection errors.
#include "host/ports/cable_port.h"

#include <memory>

#include "host/ports/ring_transport.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/socket_peer.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

constexpr int CLOSE_WAIT_MS = 20'000;

// The peer's side of the cable: records every access and answers each status
// read with the next value of a script.
class Recorder : public Port {
public:
    explicit Recorder(std::vector<std::uint8_t> answers = {}) : answers_(std::move(answers)) {}
    void write_data(std::uint8_t v) override { events.push_back("D" + std::to_string(v)); }
    void write_control(std::uint8_t v) override { events.push_back("C" + std::to_string(v)); }
    std::uint8_t read_status() override {
        events.push_back("S");
        return next_ < answers_.size() ? answers_[next_++] : 0;
    }
    std::vector<std::string> events;

private:
    std::vector<std::uint8_t> answers_;
    std::size_t next_ = 0;
};

using Events = std::vector<std::string>;

TEST(CablePort, SendsEveryWriteBeforeTheStatusReadThatFollowsIt) {
    Recorder side({0x00, 0xFF, 0x28, 0xD7});
    test::SocketPeer peer(side);
    std::vector<std::uint8_t> statuses;
    {
        std::unique_ptr<CablePort> cable = make_socket_cable(peer.path(), "unix:" + peer.path(), 1);
        CablePort& port = *cable;
        ASSERT_EQ(port.open(), "");
        port.write_control(0x0C);
        port.write_control(0x08);
        statuses.push_back(port.read_status());
        statuses.push_back(port.read_status());
        port.write_data(2);
        statuses.push_back(port.read_status());
        port.write_data(0);
        port.write_data(3);
        statuses.push_back(port.read_status());
        port.write_data(0);  // held at the end: it still reaches the peer
    }
    ASSERT_TRUE(peer.wait_until_closed(CLOSE_WAIT_MS));
    EXPECT_EQ(peer.protocol_error(), "");
    EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0x00, 0xFF, 0x28, 0xD7})) << "status bytes pass up raw";
    EXPECT_EQ(side.events, (Events{"C12", "C8", "S", "S", "D2", "S", "D0", "D3", "S", "D0"}));
}

TEST(CablePort, KeepsTheOrderOfMoreWritesThanItHoldsAtOnce) {
    constexpr int WRITES = 1000;
    Recorder side;
    test::SocketPeer peer(side);
    Events expected;
    {
        std::unique_ptr<CablePort> cable = make_socket_cable(peer.path(), "unix:" + peer.path(), 1);
        CablePort& port = *cable;
        ASSERT_EQ(port.open(), "");
        for (int i = 0; i < WRITES; ++i) {
            port.write_data(static_cast<std::uint8_t>(i));
            expected.push_back("D" + std::to_string(i % 256));
        }
        port.read_status();
        expected.push_back("S");
    }
    ASSERT_TRUE(peer.wait_until_closed(CLOSE_WAIT_MS));
    EXPECT_EQ(peer.protocol_error(), "");
    EXPECT_EQ(side.events, expected);
}

TEST(CablePortDeathTest, APeerThatHangsUpEndsTovWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Recorder side;
    test::SocketPeer peer(side);
    peer.hang_up_after(2);
    std::unique_ptr<CablePort> cable = make_socket_cable(peer.path(), "unix:cable", 1);
    CablePort& port = *cable;
    ASSERT_EQ(port.open(), "");
    EXPECT_EXIT(
        {
            port.read_status();
            port.read_status();
            port.read_status();
        },
        testing::ExitedWithCode(1), "^tov: the peer at unix:cable closed the connection\n$");
}

// A test that dies (tov's fatal error ends the process with exit) leaves no
// temporary directory behind, and a forked child's end leaves its parent's
// directories alone.
TEST(CablePortDeathTest, ADyingTestTakesItsTemporaryDirectoryWithIt) {
    GTEST_FLAG_SET(death_test_style, "fast");
    int paths[2];
    ASSERT_EQ(::pipe(paths), 0);
    const test::TempTree kept{"tov-cable"};
    EXPECT_EXIT(
        {
            Recorder side;
            test::SocketPeer peer(side);
            peer.hang_up_after(0);
            const std::string dir = peer.path().substr(0, peer.path().rfind('/'));
            if (::write(paths[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) std::abort();
            std::unique_ptr<CablePort> cable = make_socket_cable(peer.path(), "unix:cable", 1);
            CablePort& port = *cable;
            if (!port.open().empty()) std::abort();
            port.read_status();
        },
        testing::ExitedWithCode(1), "closed the connection");
    ::close(paths[1]);
    char dir[256] = {};
    ASSERT_GT(::read(paths[0], dir, sizeof dir - 1), 0);
    ::close(paths[0]);
    EXPECT_NE(::access(kept.root().c_str(), F_OK), -1) << "the child removed its parent's directory";
    EXPECT_EQ(::access(dir, F_OK), -1) << dir << " is left behind";
}

// `text` as a death test's regular expression that matches it alone.
std::string literally(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        if (std::string("()[]{}.*+?^$|\\").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// An older peer, played by the test on the raw socket: it answers each
// 'S' with `answer_bytes` zero bytes and passes over every other message,
// or hangs up at a 'V' it does not know.
void serve_as_older_peer(int listening, std::size_t answer_bytes, bool passes_over_version) {
    const int fd = ::accept(listening, nullptr, nullptr);
    std::uint8_t message[2];
    while (::recv(fd, message, 2, MSG_WAITALL) == 2) {
        if (message[0] == 'V' && !passes_over_version) break;
        const std::uint8_t answer[CABLE_LEASE_ANSWER] = {};
        if (message[0] == 'S' && ::send(fd, answer, answer_bytes, MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
}

// A peer that knows only version 1 or 2, against the later versions: tov
// names the fault at its first answer instead of waiting without end.
TEST(CablePortDeathTest, APeerOfAnOlderVersionIsNamedOnTheLaterOnes) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child sees this directory
    test::TempTree dir{"tov-cable"};
    const std::string path = dir.path("cable");
    struct Case {
        int version;
        std::size_t answer_bytes;  // the older peer's answer to 'S'
        bool passes_over_version;  // the 'V' that opens the session
        std::string line;
    };
    const std::vector<Case> cases = {
        {2, 1, true, "answered one byte where five were due (it speaks version 1 of the cable: use --port=unix:"},
        {3, 1, true, "answered one byte where two were due (it speaks version 1 of the cable: use --port=unix:"},
        {4, 1, true, "answered one byte where six were due (it speaks version 1 of the cable: use --port=unix:"},
        {4, 5, true, "answered five bytes where six were due (it speaks version 2 of the cable: use --port=unix2:"},
        {3, 1, false, "closed the connection before its first answer (a peer serves one tov at a time; this one may "
                      "not speak version 3 of the cable)"},
        {4, 5, false, "closed the connection before its first answer (a peer serves one tov at a time; this one may "
                      "not speak version 4 of the cable)"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                ::unlink(path.c_str());  // the socket of the case before
                const int listening = test::listen_unix(path);
                std::thread([&] { serve_as_older_peer(listening, c.answer_bytes, c.passes_over_version); }).detach();
                std::unique_ptr<CablePort> port = make_socket_cable(path, "cable", c.version);
                if (!port->open().empty()) std::abort();
                port->write_control(0x0C);
                port->read_status();
            },
            testing::ExitedWithCode(1), "^tov: the peer at cable " + literally(c.line))
            << "version " << c.version;
    }
}

// The peer's end of version 3 played on the region's words: it takes the
// hello and its region, answers 'V' 3, and then breaks the request ring.
RingRegion* accept_region(int listening) {
    const int fd = ::accept(listening, nullptr, nullptr);
    std::uint8_t hello[RING_HELLO];
    iovec bytes{hello, sizeof hello};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (fd < 0 || ::recvmsg(fd, &message, MSG_WAITALL) != RING_HELLO) return nullptr;
    int region_fd = -1;
    std::memcpy(&region_fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof region_fd);
    void* at = ::mmap(nullptr, RING_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, region_fd, 0);
    const std::uint8_t answer[RING_HELLO_ANSWER] = {CABLE_VERSION, CABLE_VERSION_RING};
    if (at == MAP_FAILED || ::send(fd, answer, sizeof answer, 0) != RING_HELLO_ANSWER) return nullptr;
    return static_cast<RingRegion*>(at);  // the socket stays open until the end
}

// A peer that puts its tail of tov's requests past tov's head has broken
// the ring: tov ends with one line instead of waiting for room for ever.
TEST(CablePortDeathTest, ARequestRingWhoseTailIsPastItsHeadEndsTheSession) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempTree dir{"tov-cable"};
    const int listening = test::listen_unix(dir.path("cable"));
    ASSERT_GE(listening, 0);
    std::unique_ptr<CablePort> cable = make_socket_cable(dir.path("cable"), "shm:cable", 3);
    CablePort& port = *cable;
    ASSERT_EQ(port.open(), "");
    RingRegion* region = accept_region(listening);
    ASSERT_NE(region, nullptr);
    word(region->peer.tail).store(word(region->tov.head).load() + 3);
    EXPECT_EXIT(
        {
            ::alarm(10);  // a tov that waits for room for ever dies of the alarm
            port.read_status();
        },
        testing::ExitedWithCode(1), "^tov: the peer at shm:cable broke the shared ring");
    ::close(listening);
}

TEST(CablePort, SaysWhyItCannotConnect) {
    test::TempTree tree{"tov-unix-test"};
    const std::string dir = tree.root();

    // A socket that is bound but not listening refuses connections.
    const std::string deaf = dir + "/deaf";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, deaf.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        std::string path;
        std::string in_message;
    };
    const std::vector<Case> cases = {
        {dir + "/none", "no such socket"},
        {deaf, "no peer listens"},
        {"/tmp/" + std::string(200, 'x'), "longer than 107 bytes"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CablePort> cable = make_socket_cable(c.path, "unix:" + c.path, 1);
        CablePort& port = *cable;
        std::string message = port.open();
        EXPECT_EQ(message.rfind("port unix:" + c.path + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.in_message), std::string::npos) << message;
    }
    ::close(fd);
}

}  // namespace
}  // namespace tov::host
