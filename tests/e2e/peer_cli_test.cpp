// tov-peer's own command line: its help, and the mistakes it refuses before
// it listens (so that nothing waits for a tov that would meet a broken peer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string PEER = TOV_BINARY_DIR "/tov-peer";
const std::vector<std::string> ENV = test::child_environment({"LC_ALL=C.UTF-8"});

TEST(PeerProgram, HelpExplainsEveryAction) {
    test::ChildRun run = test::run_child(PEER, {"--help"}, ENV);
    ASSERT_TRUE(run.end.ended);
    EXPECT_EQ(run.end.exit_status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* action : {"version", "status", "command:L[:PARAM]", "send:FILE[:NAME[:TYPE]]", "send-header:HEX",
                               "fetch:MASK", "catalogue", "frame:HEX", "idle:N", "quit", "--listen=PATH", "--out=DIR",
                               "tov --port=unix:PATH"})
        EXPECT_NE(run.out.find(action), std::string::npos) << action;
}

TEST(PeerProgram, RefusesAMistakeWithOneLineAndStatusTwoBeforeItListens) {
    test::TempTree tree;
    // One byte more than 255 sectors of 256 bytes: 255 * 256 + 1 = 65,281. The same file later
    // serves as an --out that is not a directory.
    tree.file("big.bin", std::string(65'281, 'x'));
    const std::string listen = "--listen=" + tree.path("cable");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The LONGNAME9 row holds two mistakes, nine characters and an oversized file, and expects the
    // name to be reported.
    const std::vector<Case> cases = {
        {{"version"}, "--listen=PATH"},
        {{listen}, "at least one action"},
        {{listen, "dance"}, "dance: unknown action"},
        {{listen, "version:now"}, "takes no argument"},
        {{listen, "command:HH:0"}, "one letter"},
        {{listen, "fetch:"}, "fetch:MASK"},
        {{listen, "send:" + tree.path("missing")}, "cannot be read"},
        {{listen, "send:" + tree.path("big.bin")}, "more than a Spectrum file holds"},
        {{listen, "send:" + tree.path("big.bin") + ":LONGNAME9"}, "longer than 8 characters"},
        {{listen, "send-header:0102"}, "15 header bytes"},
        {{listen, "frame:XYZ"}, "frame:HEX"},
        {{listen, "idle:0"}, "idle:N"},
        {{listen, "--out=" + tree.path("big.bin"), "version"}, "not a directory"},
        {{listen, "--timeout=0", "version"}, "seconds"},
        {{listen, "--verbose", "version"}, "unknown option"},
        {{listen, "--plug=bent"}, "good, crossed, stuck-high or stuck-low"},
        {{listen, "--plug", "version"}, "a plug runs no actions"},
    };
    for (const Case& c : cases) {
        test::ChildRun run = test::run_child(PEER, c.args, ENV);
        // Labels failures by the last argument, so the --timeout=0 row shows as "version".
        const std::string shown = c.args.back();
        ASSERT_TRUE(run.end.ended) << shown;
        EXPECT_EQ(run.end.exit_status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        std::vector<std::string> lines = test::lines_of(run.err);
        // Stops the test here, because the checks below read lines[0].
        ASSERT_GE(lines.size(), 1u) << shown;
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(lines[0].rfind("tov-peer: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << shown << ": " << lines[0];
        EXPECT_NE(run.err.find("--help"), std::string::npos) << "it says where to look";
        // The tree is shared by the cases: a socket left by one would fail the later ones too.
        EXPECT_FALSE(tree.has("cable")) << shown << ": it did not listen";
    }
}

TEST(PeerProgram, LeavesAFileThatIsNotASocketAlone) {
    test::TempTree tree;
    tree.file("cable", "keep me");
    test::ChildRun run = test::run_child(PEER, {"--listen=" + tree.path("cable"), "version"}, ENV);
    ASSERT_TRUE(run.end.ended);
    // Status 1, not 2: the arguments are well formed, and what stands at the path is the obstacle.
    EXPECT_EQ(run.end.exit_status, 1);
    EXPECT_NE(run.err.find("not a socket"), std::string::npos) << run.err;
    EXPECT_EQ(tree.read("cable"), "keep me");
}

}  // namespace
}  // namespace tov
