// The built tov through the bridge: tov --port=bridge:PTY against the
// firmware in simavr, whose pins drive the emulated Spectrum running the
// Spectrum's own program, both machines on one clock behind a USB-serial
// chip's latency. A whole session of every menu item moves files byte for
// byte; a board reset in the middle of a file and damaged serial bytes
// lose nothing and let nothing be acknowledged that did not arrive.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host/pure/trdos_image.h"
#include "menu_session.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov::bridgetest {
namespace {

using namespace zxtest;

namespace fs = std::filesystem;

const std::vector<std::string> ENV = test::child_environment({"LC_ALL=C.UTF-8"});
constexpr int SESSION_WAIT_MS = 300'000;

struct SessionRun {
    test::ChildEnd sim;
    std::string sim_out, tov_out;
};

// The program with `keys` on disk A.trd of `tree`, the built tov serving
// tree/pc through the board; the run ends `tail` frames after the script.
SessionRun run(test::TempTree& tree, const Script& keys, const std::vector<std::string>& sim_options, int tail = 300) {
    tree.file("keys.txt", keys.lines());
    std::vector<std::string> args = {"--hex=" TOV_BRIDGE_HEX,
                                     "--bin=" + (fs::path(TOV_BRIDGE_SIM).parent_path().parent_path() / "spectrum" /
                                                 "tovzx.bin").string(),
                                     "--pty=" + tree.path("tty"),
                                     "--disk=" + tree.path("A.trd"),
                                     "--keys=" + tree.path("keys.txt"),
                                     "--run-frames=" + std::to_string(keys.frame() + tail),
                                     "--screen=" + tree.path("end.png")};
    args.insert(args.end(), keys.shots().begin(), keys.shots().end());
    args.insert(args.end(), sim_options.begin(), sim_options.end());
    test::ChildProcess sim(TOV_BRIDGE_SIM, args, ENV, tree.root());
    SessionRun r;
    EXPECT_TRUE(sim.wait_for_stdout("serial port")) << sim.out() << sim.err();
    test::ChildProcess tov(TOV_BINARY, {"--busy-poll", "--port=bridge:" + tree.path("tty")}, ENV, tree.path("pc"));
    r.sim = sim.wait(SESSION_WAIT_MS);
    ::kill(tov.pid(), SIGTERM);
    tov.wait(SESSION_WAIT_MS);
    r.sim_out = sim.out() + sim.err();
    r.tov_out = tov.out() + tov.err();
    return r;
}

// The PC directory's files that are not hidden, by name.
std::map<std::string, std::string> pc_files(test::TempTree& tree) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(tree.path("pc")))
        files[entry.path().filename().string()] = read_file(entry.path().string());
    return files;
}

TEST(BridgeSession, EveryMenuItemThroughTheBoardMovesFilesByteForByteBothWays) {
    test::TempTree tree("tov-bridge-session");
    lay_out_every_menu_item(tree);
    const SessionRun r = run(tree, every_menu_item(tree), {"--latency-us=1000"});
    EXPECT_EQ(r.sim.exit_status, 0) << "the program did not come back to its menu for q\n" << r.sim_out;
    check_every_menu_item(tree, r.tov_out);
}

struct FaultCase {
    const char* what;
    std::vector<std::string> options;
    bool fetch;  // fire.$C from the PC onto the disk, or fire C from the disk to the PC
    int tries;   // after a reset the protocol may recover the file or break off: a second try then brings it
    const char* unmet;  // the sim's report if the fault never came about
};

void check_faults(const std::vector<FaultCase>& cases) {
    const std::string fire = read_file(FIXTURES + "fire.$C");
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.fetch ? ", fetch" : ", send"));
        test::TempTree tree("tov-bridge-faults");
        fs::create_directories(tree.path("pc"));
        if (c.fetch) fs::copy_file(FIXTURES + "fire.$C", tree.path("pc/fire.$C"));
        fs::copy_file(FIXTURES + (c.fetch ? "hello.trd" : "fire.trd"), tree.path("A.trd"));
        Script k;
        for (int attempt = 0; attempt < c.tries; ++attempt) {
            if (c.fetch) {
                // The program reads its disk's catalogue before it asks for the mask.
                k.key(attempt == 0 ? 20 : 10, "o").key(30, "\"fire*.*\"").key(6, "ENTER");
            } else {
                send_third_file(k, attempt == 0 ? 20 : 10);
            }
            k.shot(500, "try" + std::to_string(attempt));
        }
        const SessionRun r = run(tree, k, c.options, 50);
        SCOPED_TRACE(r.sim_out + r.tov_out);
        EXPECT_EQ(r.sim.exit_status, 3);
        EXPECT_EQ(r.sim_out.find(c.unmet), std::string::npos);
        if (std::string(c.unmet) == " 0 resets") {
            EXPECT_NE(r.tov_out.find("the board restarted"), std::string::npos);
        }
        const std::string last = screen(tree, "try" + std::to_string(c.tries - 1));
        EXPECT_NE(last.find(c.fetch ? "\nFetched." : "\nSent."), std::string::npos) << last;
        // Every copy that arrived is whole; at least one did; nothing else
        // came (a try cut off leaves at most tov's hidden part file, which
        // the next tov that receives here removes).
        std::vector<std::string> copies;
        std::size_t others = 0;
        if (c.fetch) {
            const std::map<std::string, std::string> before = disk_files(FIXTURES + "hello.trd");
            for (const auto& [name, image] : disk_files(tree.path("A.trd"))) {
                if (before.count(name) != 0) EXPECT_EQ(image, before.at(name)) << name;
                else if (name.rfind("fire", 0) == 0) copies.push_back(image.substr(host::HOBETA_HEADER_SIZE));
                else ++others;
            }
            EXPECT_EQ(read_file(tree.path("pc/fire.$C")), fire);
        } else {
            for (const auto& [name, bytes] : pc_files(tree)) {
                const bool hidden = name.rfind(".tov-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".part";
                if (name.rfind("fire____.$C", 0) == 0) copies.push_back(bytes.substr(host::HOBETA_HEADER_SIZE));
                else if (!hidden) ++others;
            }
        }
        EXPECT_GE(copies.size(), 1u);
        EXPECT_LE(copies.size(), static_cast<std::size_t>(c.tries));
        for (const std::string& copy : copies) EXPECT_EQ(copy, fire.substr(host::HOBETA_HEADER_SIZE));
        EXPECT_EQ(others, 0u);
    }
}

TEST(BridgeSession, ABoardResetInTheMiddleOfAFileLosesNothingAndAcknowledgesNothingUnarrived) {
    // The reset falls among the file's blocks.
    check_faults({{"reset while fetching", {"--latency-us=1000", "--reset-at-ms=6000"}, true, 2, " 0 resets"},
                  {"reset while sending", {"--latency-us=1000", "--reset-at-ms=4000"}, false, 2, " 0 resets"}});
}

TEST(BridgeSession, DamagedSerialBytesAtFourMillisecondsLoseNothingAndAcknowledgeNothingUnarrived) {
    check_faults({{"damaged bytes", {"--latency-us=4000", "--damage=397", "--seed=3"}, true, 1, " 0 bytes damaged"},
                  {"damaged bytes", {"--latency-us=4000", "--damage=397", "--seed=5"}, false, 1, " 0 bytes damaged"}});
}

TEST(BridgeSession, ABlockThatFailsAtThePinsWhileTheBoardStreamsItToTovIsDroppedWholeAndComesAgain) {
    // The board sends a block from the Spectrum on to tov while it comes;
    // a loose contact stops it in the middle, so the board cuts its
    // message short: tov drops it whole, and the protocol has the block
    // sent again.
    check_faults({{"a block cut at the pins", {"--latency-us=1000", "--stall-at-ms=4030"}, false, 1, " 0 answers cut short"}});
}

TEST(BridgeSession, TheFirmwareBuiltAtO2MovesAFileEachWay) {
    // At -O2 the compiler keeps and orders loads and stores otherwise than
    // at -Os: blocks either way through that build show data shared with
    // an interrupt that is not volatile, or a wait that holds at one code
    // size only.
    test::TempTree tree("tov-bridge-o2");
    fs::create_directories(tree.path("pc"));
    fs::copy_file(FIXTURES + "hello.$C", tree.path("pc/hello.$C"));
    fs::copy_file(FIXTURES + "fire.trd", tree.path("A.trd"));
    Script k;
    k.key(20, "o").key(30, "\"hello*.*\"").key(6, "ENTER").shot(500, "fetched");
    send_third_file(k, 10).shot(500, "sent");
    const SessionRun r = run(tree, k, {"--hex=" TOV_BRIDGE_HEX_O2, "--latency-us=1000"}, 50);
    SCOPED_TRACE(r.sim_out + r.tov_out);
    EXPECT_EQ(r.sim.exit_status, 3);
    EXPECT_NE(screen(tree, "fetched").find("\nFetched."), std::string::npos) << screen(tree, "fetched");
    EXPECT_NE(screen(tree, "sent").find("fire    .C 32/32  ok\n"), std::string::npos) << screen(tree, "sent");
    EXPECT_TRUE(same_bytes(disk_files(tree.path("A.trd"))["hello   .C"], read_file(FIXTURES + "hello.$C")));
    EXPECT_TRUE(same_bytes(read_file(tree.path("pc/fire____.$C")), read_file(FIXTURES + "fire.$C")));
}

}  // namespace
}  // namespace tov::bridgetest
