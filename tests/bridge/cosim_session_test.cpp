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
#include "spectrum_screen.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov::bridgetest {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> ENV = test::child_environment({"LC_ALL=C.UTF-8"});
const std::string FIXTURES = TOV_SOURCE_DIR "/tests/fixtures/trd/";
constexpr int SESSION_WAIT_MS = 300'000;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Key script lines, each step some frames after the last has been typed
// (a key is held 3 frames and let go for 3, a text one character after the other).
class Keys {
public:
    Keys& key(int gap, const std::string& item) {
        frame_ += gap;
        lines_ += std::to_string(frame_) + " " + item + "\n";
        frame_ += 6 * (item.size() >= 2 && item.front() == '"' ? static_cast<int>(item.size()) - 2 : 1);
        return *this;
    }
    Keys& shot(int gap, const std::string& name) {
        frame_ += gap;
        shots_.push_back("--screen-at=" + std::to_string(frame_) + ":" + name + ".png");
        return *this;
    }
    const std::string& lines() const { return lines_; }
    const std::vector<std::string>& shots() const { return shots_; }
    int frame() const { return frame_; }

private:
    int frame_ = 0;
    std::string lines_;
    std::vector<std::string> shots_;
};

struct SessionRun {
    test::ChildEnd sim;
    std::string sim_out, tov_out;
};

// The program with `keys` on disk A.trd of `tree`, the built tov serving
// tree/pc through the board; the run ends `tail` frames after the script.
SessionRun run(test::TempTree& tree, const Keys& keys, const std::vector<std::string>& sim_options, int tail = 300) {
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

std::string screen(test::TempTree& tree, const std::string& name) {
    return zxtest::joined(zxtest::screen_text(tree.path(name + ".png")));
}

// The disk's files as Hobeta images (header, then the sectors), by name and type.
std::map<std::string, std::string> disk_files(const std::string& trd) {
    const std::string bytes = read_file(trd);
    host::TrdosDisk disk;
    EXPECT_EQ(host::read_image(host::ImageFormat::trd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               disk),
              "");
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < disk.count; ++i) {
        const host::TrdosFile& f = disk.files[i];
        if (f.deleted) continue;
        std::uint8_t header[host::HOBETA_HEADER_SIZE];
        host::hobeta_header(f, header);
        files[std::string(f.name.begin(), f.name.end()) + "." + static_cast<char>(f.type)] =
            std::string(reinterpret_cast<const char*>(header), sizeof header) +
            bytes.substr(f.offset, std::size_t{f.sectors} * host::TRDOS_SECTOR_SIZE);
    }
    return files;
}

// The PC directory's files that are not hidden, by name.
std::map<std::string, std::string> pc_files(test::TempTree& tree) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(tree.path("pc")))
        files[entry.path().filename().string()] = read_file(entry.path().string());
    return files;
}

Keys& type_dos_path(Keys& keys, const std::string& path) {
    keys.key(6, "\"C:\"");
    for (std::size_t from = 1; from <= path.size();) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        keys.key(6, "SYMBOL+D").key(6, "\"" + path.substr(from, slash - from) + "\"");
        from = slash + 1;
    }
    return keys;
}

// The third file of fire.trd, fire C, sent with S.
Keys& send_fire(Keys& keys, int gap) {
    return keys.key(gap, "s").key(20, "DOWN").key(10, "DOWN").key(10, "ENTER").key(10, "s");
}

TEST(BridgeSession, EveryMenuItemThroughTheBoardMovesFilesByteForByteBothWays) {
    test::TempTree tree("tov-bridge-session");
    fs::create_directories(tree.path("pc"));
    for (const char* f : {"hello.$C", "pixfx.$C", "draw_img.$C"}) fs::copy_file(FIXTURES + f, tree.path("pc/") + f);
    tree.file("pc/notes.txt", "Spectrum notes\r\nsecond line\r\n");
    fs::copy_file(FIXTURES + "fire.trd", tree.path("A.trd"));
    Keys k;
    k.key(20, "v").shot(60, "version");
    k.key(10, "i").shot(60, "status");
    k.key(10, "h").key(6, "\"1\"").key(6, "ENTER");
    k.key(20, "e").key(6, "\"0\"").key(6, "ENTER");
    k.key(20, "c");
    type_dos_path(k, tree.path("pc")).key(6, "ENTER").shot(40, "dir");
    k.key(10, "b").key(6, "\"hello\"").key(6, "ENTER").shot(60, "string");
    k.key(10, "u").key(6, "\"pwd\"").key(6, "ENTER").shot(80, "command");
    k.key(10, "z").key(6, "\"0\"").key(6, "ENTER").shot(500, "drive");
    k.key(10, "d").shot(500, "catalogue");
    k.key(10, "o").key(30, "\"*.*\"").key(6, "ENTER").shot(900, "fetched");
    send_fire(k, 10).shot(1200, "sent");
    k.key(10, "x").shot(60, "ended");
    const SessionRun r = run(tree, k, {"--latency-us=1000"});
    EXPECT_EQ(r.sim.exit_status, 3) << r.sim_out;

    std::size_t at = 0;
    for (const char* section : {"ask version", "ask info", "set HOBETA=1", "set ERASE=0", "change dir", "transmit string",
                                "start command", "change disk on ZX", "transmit catalogue", "out file(s)", "in file(s)",
                                "End programm"}) {
        at = r.tov_out.find(section, at);
        EXPECT_NE(at, std::string::npos) << section << "\n" << r.tov_out;
        if (at == std::string::npos) break;
    }
    EXPECT_NE(screen(tree, "version").find("Version of the PC:\n-= Tervask-Obrin-Velamor v1.12 =\n"), std::string::npos)
        << screen(tree, "version");
    EXPECT_NE(screen(tree, "status").find("H: On\nD: Off\nC: C:\\"), std::string::npos) << screen(tree, "status");
    EXPECT_NE(screen(tree, "string").find("The PC sends back:\nhello\n"), std::string::npos) << screen(tree, "string");
    EXPECT_NE(screen(tree, "command").find("start\n\nend=0\n"), std::string::npos) << screen(tree, "command");
    EXPECT_NE(screen(tree, "drive").find("The PC asks for drive A\n"), std::string::npos) << screen(tree, "drive");
    EXPECT_NE(screen(tree, "catalogue").find("hello   .$C  273\n"), std::string::npos) << screen(tree, "catalogue");
    EXPECT_NE(screen(tree, "fetched").find("\nFetched."), std::string::npos) << screen(tree, "fetched");
    EXPECT_NE(screen(tree, "sent").find("fire    .C 32/32  ok\n"), std::string::npos) << screen(tree, "sent");
    EXPECT_NE(screen(tree, "ended").find("tov has ended."), std::string::npos) << screen(tree, "ended");

    std::map<std::string, std::string> disk = disk_files(tree.path("A.trd"));
    const std::map<std::string, std::string> before = disk_files(FIXTURES + "fire.trd");
    for (const auto& [name, image] : before) EXPECT_EQ(disk[name], image) << name;
    EXPECT_EQ(disk["hello   .C"], read_file(FIXTURES + "hello.$C"));
    EXPECT_EQ(disk["pixfx   .C"], read_file(FIXTURES + "pixfx.$C"));
    EXPECT_EQ(disk["draw_img.C"], read_file(FIXTURES + "draw_img.$C"));
    ASSERT_EQ(disk["notes.tx.C"].size(), 17u + 256u);
    EXPECT_EQ(disk["notes.tx.C"].substr(17, 29), "Spectrum notes\r\nsecond line\r\n");
    EXPECT_EQ(disk.size(), before.size() + 4);
    EXPECT_EQ(read_file(tree.path("pc/fire____.$C")), read_file(FIXTURES + "fire.$C"));
}

struct FaultCase {
    const char* what;
    std::vector<std::string> options;
    bool fetch;  // fire.$C from the PC onto the disk, or fire C from the disk to the PC
    int tries;   // after a reset the protocol may recover the file or break off: a second try then brings it
};

void check_faults(const std::vector<FaultCase>& cases) {
    const std::string fire = read_file(FIXTURES + "fire.$C");
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.fetch ? ", fetch" : ", send"));
        test::TempTree tree("tov-bridge-faults");
        fs::create_directories(tree.path("pc"));
        if (c.fetch) fs::copy_file(FIXTURES + "fire.$C", tree.path("pc/fire.$C"));
        fs::copy_file(FIXTURES + (c.fetch ? "hello.trd" : "fire.trd"), tree.path("A.trd"));
        Keys k;
        for (int attempt = 0; attempt < c.tries; ++attempt) {
            if (c.fetch) {
                // The program reads its disk's catalogue before it asks for the mask.
                k.key(attempt == 0 ? 20 : 10, "o").key(30, "\"fire*.*\"").key(6, "ENTER");
            } else {
                send_fire(k, attempt == 0 ? 20 : 10);
            }
            k.shot(500, "try" + std::to_string(attempt));
        }
        const SessionRun r = run(tree, k, c.options, 50);
        SCOPED_TRACE(r.sim_out + r.tov_out);
        EXPECT_EQ(r.sim.exit_status, 3);
        if (c.tries == 2) {
            EXPECT_NE(r.sim_out.find(" 1 resets"), std::string::npos);
            EXPECT_NE(r.tov_out.find("the board restarted"), std::string::npos);
        } else {
            EXPECT_EQ(r.sim_out.find(" 0 bytes damaged"), std::string::npos);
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
    check_faults({{"reset while fetching", {"--latency-us=1000", "--reset-at-ms=6000"}, true, 2},
                  {"reset while sending", {"--latency-us=1000", "--reset-at-ms=4000"}, false, 2}});
}

TEST(BridgeSession, DamagedSerialBytesAtFourMillisecondsLoseNothingAndAcknowledgeNothingUnarrived) {
    check_faults({{"damaged bytes", {"--latency-us=4000", "--damage=397", "--seed=3"}, true, 1},
                  {"damaged bytes", {"--latency-us=4000", "--damage=397", "--seed=5"}, false, 1}});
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
    Keys k;
    k.key(20, "o").key(30, "\"hello*.*\"").key(6, "ENTER").shot(500, "fetched");
    send_fire(k, 10).shot(500, "sent");
    const SessionRun r = run(tree, k, {"--hex=" TOV_BRIDGE_HEX_O2, "--latency-us=1000"}, 50);
    SCOPED_TRACE(r.sim_out + r.tov_out);
    EXPECT_EQ(r.sim.exit_status, 3);
    EXPECT_NE(screen(tree, "fetched").find("\nFetched."), std::string::npos) << screen(tree, "fetched");
    EXPECT_NE(screen(tree, "sent").find("fire    .C 32/32  ok\n"), std::string::npos) << screen(tree, "sent");
    EXPECT_EQ(disk_files(tree.path("A.trd"))["hello   .C"], read_file(FIXTURES + "hello.$C"));
    EXPECT_EQ(read_file(tree.path("pc/fire____.$C")), read_file(FIXTURES + "fire.$C"));
}

}  // namespace
}  // namespace tov::bridgetest
