// TR-DOS disk images as drives of the built tov: refused at start when they
// are damaged, and files carried through them over the virtual cable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/drives/files.h"
#include "support/child_process.h"
#include "support/disk_fixture.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::string PEER = TOV_BINARY_DIR "/tov-peer";
// A session's bound: generous, for a loaded machine under the sanitizers.
constexpr int SESSION_WAIT_MS = 300'000;
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});

std::string real(const std::string& name) { return test::read_file(test::fixture_dir("trd") + "/" + name); }

TEST(TovImageDrives, ADamagedImageIsOneLineAtStartStatusTwoAndLeftAsItWas) {
    test::TempTree tree;
    std::string hello = real("hello.trd");
    std::string wrong_id = hello, cut = hello.substr(0, 3000), past_end = hello;
    wrong_id[0x8E7] = 0x11;
    past_end[0x1F] = static_cast<char>(200);  // boot on track 200
    std::string no_sum = std::string("SINCLAIR\0\x53\x02\0", 12);
    std::string count_past = std::string("SINCLAIR\3", 9) + std::string(20, '\0');
    struct Case {
        const char* file;
        std::string content;
        const char* said;
    };
    for (const Case& c : {Case{"id.trd", wrong_id, "no TR-DOS disk"}, Case{"cut.TRD", cut, "truncated"},
                          Case{"past.trd", past_end, "lies outside the disk"}, Case{"sum.scl", no_sum, "truncated"},
                          Case{"count.Scl", count_past, "run past the end of the file"}}) {
        tree.file(c.file, c.content);
        test::ChildRun run = test::run_child(TOV, {"--drive=D=" + tree.path(c.file), "--port=/dev/parport9"}, UTF8);
        ASSERT_TRUE(run.end.ended);
        EXPECT_EQ(run.end.exit_status, 2) << c.file;
        EXPECT_EQ(run.out, "");
        std::vector<std::string> lines = test::lines_of(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("tov: --drive=D=" + tree.path(c.file) + ": ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
        EXPECT_EQ(tree.read(c.file), c.content) << c.file;
    }
    test::ChildRun nowhere = test::run_child(TOV, {"--drive=D=" + tree.path("no/such/dir/x.trd")}, UTF8);
    EXPECT_EQ(nowhere.end.exit_status, 2);
    EXPECT_NE(nowhere.err.find("is no directory"), std::string::npos) << nowhere.err;
}

// A missing image is made only when a file is stored into it: a run that
// ends before (here at a port that does not open) leaves nothing behind.
TEST(TovImageDrives, AMissingImageIsLeftMissingByARunThatStoresNothing) {
    test::TempTree tree;
    tree.dir("pc");
    for (const char* name : {"new.trd", "new.scl"}) {
        test::ChildRun run =
            test::run_child(TOV, {"--drive=E=" + tree.path(std::string("pc/") + name), "--port=/dev/parport9"}, UTF8);
        ASSERT_TRUE(run.end.ended);
        EXPECT_NE(run.end.exit_status, 0) << run.err;
        EXPECT_TRUE(std::filesystem::is_empty(tree.path("pc"))) << name;
    }
}

// A .trd's catalogue read from its bytes alone, by the format's facts.
struct RawFile {
    std::string name;
    char type;
    unsigned length, sectors, first;  // first: logical sector, track * 16 + sector
};
struct RawDisk {
    std::vector<RawFile> files;
    unsigned first_free, free_sectors, count, deleted;
};
RawDisk read_raw(const std::string& b) {
    auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b.at(i))); };
    RawDisk d{};
    for (unsigned i = 0; i < 128 && at(i * 16) != 0; ++i) {
        std::size_t e = i * 16;
        d.files.push_back({b.substr(e, 8), b[e + 8], at(e + 11) + at(e + 12) * 256, at(e + 13), at(e + 15) * 16 + at(e + 14)});
    }
    d.first_free = at(0x8E2) * 16 + at(0x8E1);
    d.free_sectors = at(0x8E5) + at(0x8E6) * 256;
    d.count = at(0x8E4);
    d.deleted = at(0x8F4);
    return d;
}

// Sessions of the built tov and tov-peer: zx/ is the Spectrum's directory,
// got/ what it receives, pc/ tov's directory.
class ImageSession : public ::testing::Test {
protected:
    void SetUp() override {
        tree.dir("pc");
        tree.dir("zx");
        tree.dir("got");
    }
    // Runs one session; false (with both sides' output in `log`) when either side failed.
    bool run(const std::vector<std::string>& actions, const std::vector<std::string>& tov_args, std::string& log) {
        std::vector<std::string> args = {"--listen=" + tree.path("cable"), "--out=" + tree.path("got")};
        args.insert(args.end(), actions.begin(), actions.end());
        test::ChildProcess peer(PEER, args, UTF8, tree.path("zx"));
        if (!peer.wait_for_stdout("listening on")) {
            log = peer.out() + peer.err();
            return false;
        }
        std::vector<std::string> tov_argv = {"--port=shm:" + tree.path("cable")};
        tov_argv.insert(tov_argv.end(), tov_args.begin(), tov_args.end());
        test::ChildProcess tov(TOV, tov_argv, UTF8, tree.path("pc"));
        test::ChildEnd tov_end = tov.wait(SESSION_WAIT_MS);
        test::ChildEnd peer_end = peer.wait(SESSION_WAIT_MS);
        log = "\n--- tov:\n" + tov.out() + tov.err() + "\n--- tov-peer:\n" + peer.out() + peer.err();
        return tov_end.ended && peer_end.ended && tov_end.exit_status == 0 && peer_end.exit_status == 0;
    }
    std::string got(const std::string& name) const { return tree.read("got/" + name); }
    test::TempTree tree;
};

// The Hobeta images of a .trd's files, made from its bytes alone: the
// entry's bytes 0-12, a zero, the sectors, the checksum, the sectors' data.
std::vector<std::pair<std::string, std::string>> hobeta_files(const std::string& trd) {
    std::vector<std::pair<std::string, std::string>> out;
    RawDisk disk = read_raw(trd);
    for (std::size_t i = 0; i < disk.files.size(); ++i) {
        std::string header = trd.substr(i * 16, 13) + '\0' + static_cast<char>(disk.files[i].sectors);
        unsigned sum = 0;
        for (char c : header) sum += static_cast<unsigned char>(c);
        unsigned check = (sum * 257 + 105) & 0xFFFF;
        header += static_cast<char>(check & 0xFF);
        header += static_cast<char>(check >> 8);
        std::string name = disk.files[i].name;
        name.erase(name.find_last_not_of(' ') + 1);
        out.push_back({name + ".$" + disk.files[i].type, header + trd.substr(disk.files[i].first * 256, disk.files[i].sectors * 256)});
    }
    return out;
}

// The three files of hello.trd, as the Spectrum keeps them: zx/NAME.$T.
class ImageRoundTrip : public ImageSession {
protected:
    void SetUp() override {
        ImageSession::SetUp();
        files = hobeta_files(real("hello.trd"));
        for (const auto& [name, bytes] : files) tree.file("zx/" + name, bytes);
    }
    // Sends the three files into the drive and fetches them back: the same bytes.
    void send_and_fetch(const std::string& drive_option, std::string& log) {
        ASSERT_TRUE(run({"send:hello.$B,boot.$B,hello.$C", "fetch:*.*", "quit"}, {drive_option, "C_E:"}, log)) << log;
        for (const auto& [name, bytes] : files) EXPECT_EQ(got(name), bytes) << name << log;
        EXPECT_NE(log.find("MS-DOS name: boot.$B"), std::string::npos) << log;
    }
    std::vector<std::pair<std::string, std::string>> files;
};

// The Spectrum fetches every file of a real image: each is the image's file
// with its header, and the code file is the real Hobeta file made beside it.
TEST_F(ImageSession, EveryFileOfARealImageIsFetchedAsItsHobetaImage) {
    tree.file("pc/real.trd", real("hello.trd"));
    std::string log;
    ASSERT_TRUE(run({"status", "fetch:*.*", "quit"}, {"--drive=D=" + tree.path("pc/real.trd"), "C_D:"}, log)) << log;
    EXPECT_NE(log.find("\n    C: D:\\\n"), std::string::npos) << "the status shows the image drive's root" << log;
    std::vector<std::pair<std::string, std::string>> files = hobeta_files(real("hello.trd"));
    ASSERT_EQ(files.size(), 3u);
    for (const auto& [name, bytes] : files) EXPECT_EQ(got(name), bytes) << name << log;
    EXPECT_EQ(got("hello.$C"), real("hello.$C"));
    EXPECT_EQ(tree.read("pc/real.trd"), real("hello.trd")) << "fetching changes nothing";
}

// Images that other programs write and the emulators open are served, each
// with one note in the log; with ERASE on, a fetched file that is its
// disk's last entry gives its entry and its sectors back, as TR-DOS does.
TEST_F(ImageSession, UnusualImagesAreServedAndTheLastFileErasedGivesItsSpaceBack) {
    std::string single = real("hello.trd");  // one side of 40 tracks, written full size
    single[0x8E3] = 0x19;
    single[0x8E5] = static_cast<char>((640 - 58) & 0xFF), single[0x8E6] = static_cast<char>((640 - 58) >> 8);
    std::string live = real("fire.trd");  // boot deleted, and counted out of the files
    live[16] = 0x01, live[0x8E4] = 2, live[0x8F4] = 1;
    std::string code = real("pixfx.$C");  // in an .scl whose sum is wrong
    std::string odd = "SINCLAIR\1" + code.substr(0, 13) + code[14] + code.substr(17) + std::string("\0\0\0\0", 4);
    tree.file("pc/single.trd", single);
    tree.file("pc/live.trd", live);
    tree.file("pc/odd.scl", odd);
    std::string log;
    ASSERT_TRUE(run({"command:E:1", "command:C:D:", "fetch:hello.$C", "command:C:E:", "fetch:*.*", "command:C:F:",
                     "fetch:fire.$C", "quit"},
                    {"--drive=D=" + tree.path("pc/single.trd"), "--drive=E=" + tree.path("pc/odd.scl"),
                     "--drive=F=" + tree.path("pc/live.trd")},
                    log))
        << log;
    EXPECT_EQ(got("hello.$C"), real("hello.$C")) << log;
    EXPECT_EQ(got("pixfx.$C"), code) << log;
    EXPECT_EQ(got("fire.$C"), real("fire.$C")) << log;

    const std::string after = tree.read("pc/single.trd");
    ASSERT_EQ(after.size(), 655360u);
    EXPECT_EQ(after[2 * 16], 0x00);
    RawDisk disk = read_raw(after);
    EXPECT_EQ(disk.first_free, 57u);
    EXPECT_EQ(disk.free_sectors, 583u);
    EXPECT_EQ(disk.count, 2u);
    EXPECT_EQ(disk.deleted, 0u);
    EXPECT_EQ(after.substr(0x900), single.substr(0x900)) << "the sectors stay as they were";

    EXPECT_EQ(tree.read("pc/odd.scl"), odd) << "nothing is erased from an archive whose sum is wrong";

    const std::string fire = tree.read("pc/live.trd");
    disk = read_raw(fire);
    EXPECT_EQ(fire[2 * 16], 0x00);
    EXPECT_EQ(disk.count, 1u) << "fire.B alone, boot still counted out";
    EXPECT_EQ(disk.deleted, 1u);

    for (const char* note : {"single.trd: it is 655360 bytes long", "odd.scl: the sum at its end does not match",
                             "live.trd: its system sector counts the 2 files that are not deleted, not all 3 entries"}) {
        std::size_t at = log.find(note);
        EXPECT_NE(at, std::string::npos) << note << log;
        EXPECT_EQ(at, log.rfind(note)) << "said once: " << note;
    }
}

// Two sessions at once, each sending its file into the same missing image:
// whichever makes the image, the other reads it and adds its file.
TEST_F(ImageSession, TwoTovsStoringIntoOneMissingImageKeepBothFiles) {
    tree.dir("zx2");
    const std::vector<std::pair<std::string, std::string>> files = hobeta_files(real("hello.trd"));
    tree.file("zx/" + files[0].first, files[0].second);
    tree.file("zx2/" + files[2].first, files[2].second);
    const std::string drive = "--drive=E=" + tree.path("pc/both.scl");
    std::vector<std::unique_ptr<test::ChildProcess>> peers, tovs;
    for (int i = 0; i < 2; ++i) {
        const std::string cable = tree.path("cable" + std::to_string(i));
        peers.push_back(std::make_unique<test::ChildProcess>(
            PEER, std::vector<std::string>{"--listen=" + cable, "--out=" + tree.path("got"), "send:" + files[i * 2].first, "quit"},
            UTF8, tree.path(i == 0 ? "zx" : "zx2")));
        ASSERT_TRUE(peers.back()->wait_for_stdout("listening on")) << peers.back()->err();
    }
    for (int i = 0; i < 2; ++i)
        tovs.push_back(std::make_unique<test::ChildProcess>(
            TOV, std::vector<std::string>{"--port=unix2:" + tree.path("cable" + std::to_string(i)), drive, "C_E:"}, UTF8,
            tree.path("pc")));
    std::string log;
    for (int i = 0; i < 2; ++i) {
        test::ChildEnd tov_end = tovs[i]->wait(SESSION_WAIT_MS);
        test::ChildEnd peer_end = peers[i]->wait(SESSION_WAIT_MS);
        log += "\n--- tov:\n" + tovs[i]->out() + tovs[i]->err() + "\n--- tov-peer:\n" + peers[i]->out() + peers[i]->err();
        EXPECT_TRUE(tov_end.ended && tov_end.exit_status == 0 && peer_end.ended && peer_end.exit_status == 0) << log;
    }
    host::LinuxFiles drives;
    ASSERT_EQ(drives.map_image('D', tree.path("pc/both.scl")), "") << log;
    drives.select_drive(3);
    for (int i = 0; i < 2; ++i) {
        const auto& [name, bytes] = files[i * 2];
        int h = drives.open_read(name.c_str());
        ASSERT_GE(h, 0) << name << log;
        std::string data(static_cast<std::size_t>(drives.length(h)), '\0');
        drives.read(h, reinterpret_cast<std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()));
        drives.close(h);
        EXPECT_EQ(data, bytes) << name;
    }
}

// Into a new .trd and back; the image, read by the format's facts alone,
// holds the files one after the other from track 1, in the order sent.
TEST_F(ImageRoundTrip, FilesSentIntoANewTrdComeBackUnchanged) {
    std::string log;
    send_and_fetch("--drive=E=" + tree.path("pc/new.trd"), log);
    const std::string trd = tree.read("pc/new.trd");
    ASSERT_EQ(trd.size(), 655360u);
    RawDisk disk = read_raw(trd);
    ASSERT_EQ(disk.files.size(), 3u);
    unsigned next = 16;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& image = files[i].second;
        const RawFile& f = disk.files[i];
        EXPECT_EQ(f.name + f.type, image.substr(0, 9)) << i;
        EXPECT_EQ(f.sectors, static_cast<unsigned char>(image[14])) << i;
        EXPECT_EQ(f.first, next) << i;
        EXPECT_EQ(trd.substr(f.first * 256, f.sectors * 256), image.substr(17)) << i;
        next += f.sectors;
    }
    EXPECT_EQ(disk.first_free, next);
    EXPECT_EQ(disk.free_sectors, 2560 - next);
    EXPECT_EQ(disk.count, 3u);
    EXPECT_EQ(disk.deleted, 0u);
}

// Into a new .scl and back; scl2trd, a program nobody here wrote, makes a
// .trd of it, from which tov's file services read the same files.
TEST_F(ImageRoundTrip, FilesSentIntoANewSclComeBackUnchangedAndScl2trdReadsThem) {
    std::string log;
    send_and_fetch("--drive=E=" + tree.path("pc/new.scl"), log);
    std::string command = "scl2trd '" + tree.path("pc/new.scl") + "' '" + tree.path("converted.trd") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "scl2trd failed (scripts/setup installs fuse-emulator-utils)";
    host::LinuxFiles drives;
    ASSERT_EQ(drives.map_image('D', tree.path("converted.trd")), "");
    drives.select_drive(3);
    for (const auto& [name, bytes] : files) {
        int h = drives.open_read(name.c_str());
        ASSERT_GE(h, 0) << name;
        std::string data(static_cast<std::size_t>(drives.length(h)), '\0');
        drives.read(h, reinterpret_cast<std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()));
        drives.close(h);
        EXPECT_EQ(data, bytes) << name;
    }
    EXPECT_EQ(hobeta_files(tree.read("converted.trd")), files);
}

}  // namespace
}  // namespace tov
