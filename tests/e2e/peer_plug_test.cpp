// The built tov's cable check against the built tov-peer playing the
// loopback plug: tov --line-test tried without hardware, on every version
// of the virtual cable, with a good plug and with the faults it can show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::string PEER = TOV_BINARY_DIR "/tov-peer";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});

TEST(PeerPlug, TheLineTestSeesThePlugAsItIsWiredOnEveryCableVersion) {
    struct Case {
        const char* plug;    // --plug's value ("" for the bare option)
        const char* port;    // tov's port kind
        const char* data;    // the verdict on PC data -> peer data
        const char* clock;   // and on PC clock -> peer clock
        int status;
    };
    const std::vector<Case> cases = {
        {"", "unix:", "arrives", "arrives", 0},
        {"=good", "unix2:", "arrives", "arrives", 0},
        {"", "shm:", "arrives", "arrives", 0},
        {"", "unix4:", "arrives", "arrives", 0},
        {"=crossed", "shm:", "crossed with the other line", "crossed with the other line", 1},
        {"=stuck-high", "unix2:", "stuck high", "stuck high", 1},
        {"=stuck-low", "unix4:", "stuck low", "stuck low", 1},
    };
    for (const Case& c : cases) {
        const std::string shown = std::string("--plug") + c.plug + " on " + c.port;
        test::TempTree tree;
        const std::string cable = tree.path("cable");
        test::ChildProcess peer(PEER, {"--listen=" + cable, std::string("--plug") + c.plug}, UTF8);
        ASSERT_TRUE(peer.wait_for_stdout("listening on")) << shown << ": " << peer.err();
        test::ChildRun tov = test::run_child(TOV, {std::string("--port=") + c.port + cable, "--line-test"}, UTF8);
        ASSERT_TRUE(tov.end.ended) << shown;
        EXPECT_EQ(tov.end.exit_status, c.status) << shown << ": " << tov.out << tov.err;
        EXPECT_NE(tov.out.find(std::string("\nPC data -> peer data: ") + c.data), std::string::npos) << shown << ": " << tov.out;
        EXPECT_NE(tov.out.find(std::string("\nPC clock -> peer clock: ") + c.clock), std::string::npos) << shown << ": " << tov.out;
        EXPECT_NE(tov.out.find(c.status == 0 ? "Both lines pass." : "The cable fails the test."), std::string::npos) << tov.out;
        // The plug serves until tov hangs up, and that is a good end for it.
        test::ChildEnd end = peer.wait();
        ASSERT_TRUE(end.ended) << shown;
        EXPECT_EQ(end.exit_status, 0) << shown << ": " << peer.out() << peer.err();
        EXPECT_NE(peer.out().find("tov hung up after"), std::string::npos) << shown << ": " << peer.out();
    }
}

}  // namespace
}  // namespace tov
