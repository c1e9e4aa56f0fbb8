// The virtual cable over TCP, on the loopback address: the built tov-peer
// listens with --listen=tcp:0 (a free port, which its first line names), the
// built tov connects with --port=tcp:HOST:PORT, tcp2: or tcp4:, and a session with a
// file each way runs as on the Unix socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/zx_exchanges.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::string PEER = TOV_BINARY_DIR "/tov-peer";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});
constexpr int SESSION_WAIT_MS = 300'000;

// The port in tov-peer's "listening on tcp:127.0.0.1:PORT (...)".
std::string listening_port(const std::string& out) {
    const std::string head = "listening on tcp:127.0.0.1:";
    const std::size_t at = out.find(head);
    if (at == std::string::npos) return "";
    const std::size_t from = at + head.size();
    return out.substr(from, out.find(' ', from) - from);
}

TEST(TcpCable, CarriesAWholeSessionOnEveryVersion) {
    struct Case {
        const char* port;  // tov's --port before the peer's port number
        int version;
        bool fetch;  // version 1 leaves out the batch from the PC: its drain is a round trip per read
    };
    // localhost may resolve to ::1 first, where nobody listens: tov tries
    // the next address.
    for (const Case& c : {Case{"tcp2:127.0.0.1:", 2, true}, Case{"tcp4:127.0.0.1:", 4, true},
                          Case{"tcp:localhost:", 1, false}}) {
        test::TempTree tree;
        tree.dir("pc");
        tree.dir("zx");
        tree.dir("got");
        const std::string data(700, 'd');
        tree.file("zx/data.bin", data);
        tree.file("pc/KEEP.BIN", std::string(300, 'k'));
        std::vector<std::string> args = {"--listen=tcp:0", "--out=" + tree.path("got"), "send:data.bin:DATA"};
        if (c.fetch) args.push_back("fetch:KEEP.BIN");
        args.push_back("quit");
        test::ChildProcess peer(PEER, args, UTF8, tree.path("zx"));
        ASSERT_TRUE(peer.wait_for_stdout("(start tov")) << peer.out() << peer.err();
        const std::string port = listening_port(peer.out());
        ASSERT_FALSE(port.empty()) << peer.out();
        test::ChildProcess tov(TOV, {std::string("--port=") + c.port + port}, UTF8, tree.path("pc"));
        const test::ChildEnd tov_end = tov.wait(SESSION_WAIT_MS);
        const test::ChildEnd peer_end = peer.wait(SESSION_WAIT_MS);
        const std::string both = tov.out() + tov.err() + peer.out() + peer.err();
        ASSERT_TRUE(tov_end.ended && peer_end.ended) << both;
        EXPECT_EQ(tov_end.exit_status, 0) << c.port << both;
        EXPECT_EQ(peer_end.exit_status, 0) << c.port << both;
        EXPECT_NE(peer.out().find(std::to_string(args.size() - 2) + " of " + std::to_string(args.size() - 2) + " actions done"),
                  std::string::npos)
            << both;
        EXPECT_NE(peer.out().find("cable version " + std::to_string(c.version)), std::string::npos) << both;
        const sim::Bytes image = sim::make_image("DATA", 'C', sim::Bytes(data.begin(), data.end()));
        EXPECT_EQ(tree.read("pc/DATA____.$C"), std::string(image.begin(), image.end())) << both;
        if (!c.fetch) continue;
        ASSERT_TRUE(tree.has("got/KEEP.BIN.$C")) << both;
        const sim::Bytes kept = sim::make_image("KEEP.BIN", 'C', sim::Bytes(300, 'k'));
        EXPECT_EQ(tree.read("got/KEEP.BIN.$C"), std::string(kept.begin(), kept.end())) << both;
    }
}

TEST(TcpCable, ATovWithoutAPeerSaysSoInOneLine) {
    // A port that is taken and not listened on: every connection is refused.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    test::ChildRun run = test::run_child(TOV, {"--port=tcp2:127.0.0.1:" + port}, UTF8);
    ::close(taken);
    ASSERT_TRUE(run.end.ended);
    EXPECT_EQ(run.end.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(test::lines_of(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("tov: port tcp2:127.0.0.1:" + port + ": no peer listens at 127.0.0.1 port " + port),
              std::string::npos)
        << run.err;

    test::ChildRun unknown = test::run_child(TOV, {"--port=tcp:no-such-host.invalid:5000"}, UTF8);
    ASSERT_TRUE(unknown.end.ended);
    EXPECT_EQ(unknown.end.exit_status, 1);
    EXPECT_NE(unknown.err.find("no-such-host.invalid: no such host"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace tov
