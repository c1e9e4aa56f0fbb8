// The library's example peer serves the built tov for a whole session: it
// asks for the version text, prints it and ends tov with the S command; once
// stepped one port operation at a time and once on a thread of its own with
// tov's operations as its clock, on every version of the cable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::string EXAMPLE = TOV_BINARY_DIR "/libtovcable/tovcable-example";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});
constexpr int SESSION_WAIT_MS = 300'000;

TEST(ExamplePeer, ServesAWholeSessionOfTov) {
    struct Case {
        const char* port;  // "unix2", "unix", "shm" or "tcp2"
        bool threads;
        int version;
    };
    const std::vector<Case> cases = {
        {"unix2", false, 2}, {"unix", false, 1}, {"shm", false, 3},  {"unix2", true, 2},
        {"unix", true, 1},   {"shm", true, 3},   {"tcp2", true, 2},
    };
    for (const Case& c : cases) {
        const std::string shown = std::string(c.port) + (c.threads ? " --threads" : "");
        test::TempTree tree;
        const bool tcp = std::string(c.port).rfind("tcp", 0) == 0;
        std::vector<std::string> args = {tcp ? "tcp:0" : tree.path("cable")};
        if (c.threads) args.push_back("--threads");
        test::ChildProcess example(EXAMPLE, args, UTF8, tree.path(""));
        ASSERT_TRUE(example.wait_for_stdout("\n")) << shown << example.out() << example.err();
        // "listening on unix:PATH" or "listening on tcp:127.0.0.1:PORT"
        const std::string head = "listening on ";
        ASSERT_EQ(example.out().rfind(head, 0), 0u) << example.out();
        std::string address = example.out().substr(head.size(), example.out().find('\n') - head.size());
        address = std::string(c.port) + address.substr(address.find(':'));
        test::ChildProcess tov(TOV, {"--port=" + address}, UTF8, tree.path(""));
        const test::ChildEnd tov_end = tov.wait(SESSION_WAIT_MS);
        const test::ChildEnd example_end = example.wait(SESSION_WAIT_MS);
        const std::string both = tov.out() + tov.err() + example.out() + example.err();
        ASSERT_TRUE(tov_end.ended && example_end.ended) << shown << both;
        EXPECT_EQ(tov_end.exit_status, 0) << shown << both;
        EXPECT_EQ(example_end.exit_status, 0) << shown << both;
        EXPECT_NE(example.out().find("version text: -= Tervask-Obrin-Velamor v"), std::string::npos) << shown << both;
        EXPECT_NE(example.out().find("command S taken by tov"), std::string::npos) << shown << both;
        EXPECT_NE(example.out().find("cable version " + std::to_string(c.version) + ":"), std::string::npos)
            << shown << both;
        // Its plans of the frames it sends, on version 3 one operation at a time.
        const bool plans = c.version == 3 && !c.threads;
        const std::size_t counted = example.out().find(" reads from plans");
        ASSERT_NE(counted, std::string::npos) << shown << both;
        const std::size_t number = example.out().rfind(' ', counted - 1) + 1;
        EXPECT_EQ(std::stoul(example.out().substr(number, counted - number)) > 0, plans) << shown << both;
        // tov logged both requests as it took them.
        EXPECT_NE(tov.out().find("ask version"), std::string::npos) << shown << both;
    }
}

}  // namespace
}  // namespace tov
