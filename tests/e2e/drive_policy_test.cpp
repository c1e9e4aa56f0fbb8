// What the Spectrum may reach through the built tov: C: is the directory tov
// starts in unless mapped (nothing above it can be listed or fetched), a
// read-only drive refuses every store and erase with nothing changed on
// disk, and --no-shell runs no command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/peer_session.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});

// A tree with the session's places: top/ holds a file the Spectrum should
// not see by default and top/pc/ is where tov starts; zx/ is the
// Spectrum's, got/ what it receives.
class DrivePolicy : public ::testing::Test {
protected:
    void SetUp() override {
        tree.dir("top/pc");
        tree.dir("zx");
        tree.dir("got");
        tree.file("top/SECRET.TXT", "not for the Spectrum\n");
        tree.file("top/pc/OWN.TXT", "the Spectrum's to take\n");
    }
    test::PeerSession run(const std::vector<std::string>& actions, const std::vector<std::string>& tov_args) {
        std::vector<std::string> peer_args = {"--listen=" + tree.path("cable"), "--out=" + tree.path("got"), "--timeout=20"};
        peer_args.insert(peer_args.end(), actions.begin(), actions.end());
        std::vector<std::string> args = {"--port=unix2:" + tree.path("cable")};
        args.insert(args.end(), tov_args.begin(), tov_args.end());
        return test::run_peer_session(tree.path("zx"), peer_args, tree.path("top/pc"), args, UTF8);
    }
    // The names in a directory of the tree, sorted.
    std::vector<std::string> names_in(const std::string& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tree.path(dir)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    test::TempTree tree;
};

// Climbing out of C: by "..", by the root and by a path: the catalogue shows
// tov's own directory, and the mask finds nothing above it; --drive=C=/
// gives the whole file system back.
TEST_F(DrivePolicy, CIsTheStartDirectoryUnlessMapped) {
    const std::vector<std::string> climb = {"command:C:..", "command:C:C:\\..\\..", "catalogue", "status", "quit"};
    test::PeerSession r = run(climb, {});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    EXPECT_NE(r.peer_out.find("    C: C:\\\n"), std::string::npos) << "still at the root of C:" << r.both();
    const std::string listing = tree.read("got/PC-CAT.$C");
    EXPECT_NE(listing.find("OWN"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("SECRET"), std::string::npos) << listing;

    tree.remove("got/PC-CAT.$C");
    std::string up = tree.path("top");
    for (char& c : up) c = c == '/' ? '\\' : c;
    test::PeerSession whole = run({"command:C:C:" + up, "catalogue", "quit"}, {"--drive=C=/"});
    ASSERT_TRUE(whole.tov.ended && whole.peer.ended) << whole.both();
    EXPECT_EQ(whole.tov.exit_status, 0) << whole.both();
    EXPECT_NE(tree.read("got/PC-CAT.$C").find("SECRET"), std::string::npos) << whole.both();
}

// A read-only directory and a read-only image: fetched from, never changed.
// ERASE is on, so each file sent would be deleted on a writable drive; a
// file sent to the drive is refused as a file that cannot be created is.
TEST_F(DrivePolicy, AReadOnlyDriveIsFetchedFromAndNeverChanged) {
    tree.dir("ro");
    tree.file("ro/KEEP.TXT", "stays\n");
    tree.file("zx/new.txt", "refused\n");
    test::PeerSession r = run({"command:E:1", "command:C:D:\\", "fetch:KEEP.TXT", "send:new.txt"},
                              {"--drive=D=" + tree.path("ro") + ":ro"});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_NE(r.peer_out.find("fetch:KEEP.TXT: 1 file"), std::string::npos) << r.both();
    EXPECT_NE(r.peer_out.find("send:new.txt: failed: 0 files stored by tov; tov refused file 1 with CAN"), std::string::npos)
        << r.both();
    EXPECT_NE(r.tov_out.find("невозможно создать файл!"), std::string::npos) << r.both();
    EXPECT_EQ(tree.read("ro/KEEP.TXT"), "stays\n") << "not erased after sending";
    EXPECT_FALSE(tree.has("ro/new_____.$C")) << r.both();
    const std::string policy = "tov: D: is read-only (--drive=D=" + tree.path("ro") + ":ro): ";
    EXPECT_EQ(r.tov_err, policy + "KEEP.TXT not deleted\n" + policy + "new_____.$C not stored\n" +
                             "tov: the peer at unix2:" + tree.path("cable") + " closed the connection\n")
        << r.both();

    // A missing image is not made for a read-only drive.
    test::ChildRun missing = test::run_child(test::BUILT_TOV, {"--drive=D=" + tree.path("none.trd") + ":ro"}, UTF8);
    EXPECT_EQ(missing.end.exit_status, 2);
    EXPECT_EQ(missing.err, "tov: --drive=D=" + tree.path("none.trd") + ":ro: no such image\n");
    EXPECT_FALSE(tree.has("none.trd"));
}

TEST_F(DrivePolicy, NoShellRunsNoCommandAndAnswersAsAFailedStart) {
    test::PeerSession r = run({"command:U:date>made", "quit"}, {"--no-shell"});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    EXPECT_NE(r.peer_out.find("command:U:date>made: tov ran the command: start, end=-1\n"), std::string::npos) << r.both();
    EXPECT_EQ(r.tov_err, "tov: the command 'date>made' is refused: tov runs no commands (--no-shell)\n") << r.both();
    EXPECT_FALSE(tree.has("top/pc/made"));
    EXPECT_NE(r.tov_out.find("start command"), std::string::npos) << r.both();
}

// The directory C entered is swapped for a link to a directory outside the
// drives in the middle of the session (by a command line that the Spectrum
// runs with U), on each version of the cable: the catalogue, a fetch and a
// file sent then find nothing there and leave nothing outside. Version 1
// sends the file only: each batch that tov sends costs it over a million
// round trips, and the drives never see the cable's version.
struct Version {
    const char* port;
    const char* name;
    bool batches;  // the catalogue and the fetch as well
};
void PrintTo(const Version& version, std::ostream* out) { *out << version.port; }

class SwappedMidSession : public DrivePolicy, public ::testing::WithParamInterface<Version> {};

TEST_P(SwappedMidSession, TheDirectoryCEnteredLeadsNowhereOutside) {
    tree.file("top/pc/sub/mine.txt", "mine\n");
    tree.file("top/outside/secret.txt", "secret\n");
    tree.file("top/pc/swap.sh", "cd .. && mv sub sub.moved && ln -s ../outside sub\n");
    ASSERT_EQ(::chmod(tree.path("top/pc/swap.sh").c_str(), 0755), 0);
    tree.file("zx/tosend.txt", "to send\n");
    std::vector<std::string> peer_args = {"--listen=" + tree.path("cable"), "--out=" + tree.path("got"),
                                          "--timeout=20", "command:C:sub", "command:U:../swap.sh"};
    if (GetParam().batches) peer_args.insert(peer_args.end(), {"catalogue", "fetch:*.*"});
    peer_args.insert(peer_args.end(), {"send:tosend.txt", "quit"});
    test::PeerSession r = test::run_peer_session(tree.path("zx"), peer_args, tree.path("top/pc"),
                                                 {std::string("--port=") + GetParam().port + tree.path("cable")}, UTF8);
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    ASSERT_TRUE(tree.has("top/pc/sub.moved/mine.txt")) << "the swap ran" << r.both();
    if (GetParam().batches) {
        EXPECT_EQ(tree.read("got/PC-CAT.$C").find("secret"), std::string::npos) << r.both();
        EXPECT_EQ(names_in("got"), std::vector<std::string>{"PC-CAT.$C"}) << "nothing fetched" << r.both();
    }
    EXPECT_NE(r.peer_out.find("send:tosend.txt: failed: 0 files stored by tov"), std::string::npos) << r.both();
    EXPECT_EQ(names_in("top/outside"), std::vector<std::string>{"secret.txt"}) << "nothing stored" << r.both();
    EXPECT_EQ(tree.read("top/outside/secret.txt"), "secret\n");
}

INSTANTIATE_TEST_SUITE_P(Versions, SwappedMidSession,
                         ::testing::Values(Version{"unix:", "v1", false}, Version{"unix2:", "v2", true},
                                           Version{"shm:", "v3", true}),
                         [](const ::testing::TestParamInfo<Version>& version) { return version.param.name; });

}  // namespace
}  // namespace tov
