// The Spectrum's own program (build/spectrum/tovzx.bin) in the emulated
// Spectrum against the built tov on the virtual cable: a whole session with
// every menu item, on a quiet line and on a noisy one at the slowest timing;
// files fetched onto the emulated disk and sent from it, compared byte for
// byte with the PC's files through the project's image reader and with the
// .trd fixtures; and the program's own time-outs when tov is absent or dies
// in the middle of a file. What the Spectrum showed is read off its screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/pure/trdos_image.h"
#include "menu_session.h"
#include "spectrum_screen.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov::zxtest {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> ENV = test::child_environment({"LC_ALL=C.UTF-8"});
// Emulated sessions run for seconds of real time, the more on a busy machine.
constexpr int SESSION_WAIT_MS = 240'000;

std::string spectrum_program(const char* name) {
    return (fs::path(TOV_ZX_BINARY).parent_path().parent_path() / "spectrum" / name).string();
}

struct Session {
    test::ChildEnd zx;
    std::string zx_out;
    std::string tov_out;
};

// Runs the program with `script` on disk A.trd of `tree`, with the built tov
// serving tree/pc (unless `with_tov` is false). `during` runs once tov has
// printed `wait_for`.
Session run(test::TempTree& tree, const Script& script, const std::vector<std::string>& options, bool with_tov = true,
            const std::string& wait_for = "", void (*during)(test::ChildProcess&) = nullptr,
            const std::vector<std::string>& tov_arguments = {}) {
    tree.file("keys.txt", script.lines());
    std::vector<std::string> args = {"--disk=" + tree.path("A.trd"),
                                     "--keys=" + tree.path("keys.txt"),
                                     "--run-frames=" + std::to_string(script.frame() + 3000),
                                     "--screen=" + tree.path("end.png")};
    args.insert(args.end(), script.shots().begin(), script.shots().end());
    args.insert(args.end(), options.begin(), options.end());
    if (std::none_of(options.begin(), options.end(), [](const std::string& o) { return o.rfind("--bin=", 0) == 0; }))
        args.push_back("--bin=" + spectrum_program("tovzx.bin"));
    if (with_tov) args.push_back("--listen=" + tree.path("cable"));
    test::ChildProcess zx(TOV_ZX_BINARY, args, ENV, tree.root());
    Session session;
    if (!with_tov) {
        session.zx = zx.wait(SESSION_WAIT_MS);
        session.zx_out = zx.out() + zx.err();
        return session;
    }
    EXPECT_TRUE(zx.wait_for_stdout("listening on")) << zx.out() << zx.err();
    fs::create_directories(tree.path("pc"));
    std::vector<std::string> tov_args = {"--busy-poll", "--port=unix2:" + tree.path("cable")};
    tov_args.insert(tov_args.end(), tov_arguments.begin(), tov_arguments.end());
    test::ChildProcess tov(TOV_BINARY, tov_args, ENV, tree.path("pc"));
    if (during != nullptr) {
        EXPECT_TRUE(tov.wait_for_stdout(wait_for, SESSION_WAIT_MS)) << tov.out();
        during(tov);
    }
    session.zx = zx.wait(SESSION_WAIT_MS);
    tov.wait(SESSION_WAIT_MS);
    session.zx_out = zx.out() + zx.err();
    session.tov_out = tov.out() + tov.err();
    return session;
}

TEST(SpectrumSession, EveryMenuItemWithTheBuiltTovAndFilesByteForByteBothWays) {
    // Quiet, then noise on every status bit that carries no line (both
    // ends) at the slowest memory and port timing.
    for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                     std::vector<std::string>{"--noise=23", "--slowest"}}) {
        SCOPED_TRACE(options.empty() ? "quiet" : "noise, slowest");
        test::TempTree tree("tov-zx-session");
        lay_out_every_menu_item(tree);
        Session run_ = run(tree, every_menu_item(tree), options);
        EXPECT_EQ(run_.zx.exit_status, 0) << "the program did not come back to its menu for q\n" << run_.zx_out;
        check_every_menu_item(tree, run_.tov_out);
    }
}

TEST(SpectrumSession, WithoutTovEveryRequestTimesOutToTheMenuAndSaysWhy) {
    test::TempTree tree("tov-zx-absent");
    fs::copy_file(FIXTURES + "hello.trd", tree.path("A.trd"));
    Script s;
    s.key(20, "v").shot(400, "version");
    s.key(10, "o").key(30, "\"*.*\"").key(6, "ENTER").shot(400, "fetch");
    s.key(10, "s").key(30, "ENTER").key(10, "s").shot(1000, "send");
    s.quit_from(10);
    Session run_ = run(tree, s, {}, false);
    EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
    for (const char* shot : {"version", "fetch", "send"}) {
        const std::vector<std::string> rows = screen_text(tree.path(std::string(shot) + ".png"));
        ASSERT_EQ(rows.size(), 24u) << shot;
        EXPECT_EQ(rows[23], "No answer from the PC.") << shot << "\n" << joined(rows);
    }
}

TEST(SpectrumSession, TheTtlInterfaceCarriesTheSameExchanges) {
    // The program built for the joystick port and the Covox latch, on a
    // Kempston port, which inverts; and assembled for a port that does not.
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "a plain port" : "a Kempston port");
        test::TempTree tree("tov-zx-ttl");
        std::string bin = spectrum_program("tovzx-ttl.bin");
        if (plain) {
            bin = tree.path("plain.bin");
            const test::ChildRun pasmo = test::run_child(
                TOV_PASMO, {"--equ", "IFACE=1", "--equ", "TTL_PLAIN=1", "tovzx.asm", bin}, ENV, "", TOV_SOURCE_DIR "/spectrum");
            ASSERT_EQ(pasmo.end.exit_status, 0) << pasmo.out << pasmo.err;
        }
        Script s;
        s.key(20, "v").shot(60, "version");
        s.quit_from(10);
        Session run_ = run(tree, s, {"--bin=" + bin, plain ? "--iface=ttl-plain" : "--iface=ttl"});
        EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
        EXPECT_NE(screen(tree, "version").find("-= Tervask-Obrin-Velamor v1.12 ="), std::string::npos)
            << screen(tree, "version");
        EXPECT_NE(run_.tov_out.find("ask version"), std::string::npos) << run_.tov_out;
    }
}

TEST(SpectrumSession, SlowAndFastPcsAndTheDataLineLateOrEarly) {
    // tov's port accesses from 0.25 us to 10 us, the PC's data line 2 us
    // after its clock or before it: the version, the catalogue (after tov
    // drains the line, 13.5 s at 10 us) and a fetch.
    struct Case {
        const char* access_ns;
        const char* skew_ns;
    };
    for (const Case& c : {Case{"250", "2000"}, Case{"10000", "-2000"}, Case{"1000", "-2000"}}) {
        SCOPED_TRACE(std::string(c.access_ns) + " ns an access, skew " + c.skew_ns);
        test::TempTree tree("tov-zx-timing");
        fs::create_directories(tree.path("pc"));
        fs::copy_file(FIXTURES + "hello.$C", tree.path("pc/hello.$C"));
        fs::copy_file(FIXTURES + "fire.trd", tree.path("A.trd"));
        Script s;
        s.key(20, "v").shot(100, "version");
        s.key(10, "d").shot(1000, "catalogue");
        s.key(10, "o").key(30, "\"*.$C\"").key(6, "ENTER").shot(1000, "fetched");
        s.quit_from(10);
        Session run_ = run(tree, s, {std::string("--access-ns=") + c.access_ns, std::string("--skew=") + c.skew_ns});
        EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
        EXPECT_NE(screen(tree, "version").find("-= Tervask-Obrin-Velamor v1.12 ="), std::string::npos)
            << screen(tree, "version");
        EXPECT_NE(screen(tree, "catalogue").find("hello   .$C  273\n"), std::string::npos) << screen(tree, "catalogue");
        EXPECT_NE(screen(tree, "catalogue").find("End of the catalogue."), std::string::npos) << screen(tree, "catalogue");
        EXPECT_NE(screen(tree, "fetched").find("\nFetched."), std::string::npos) << screen(tree, "fetched");
        EXPECT_TRUE(same_bytes(disk_files(tree.path("A.trd"))["hello   .C"], read_file(FIXTURES + "hello.$C")));
    }
}

TEST(SpectrumSession, TheBitLoopsRunAsFastOnA48KAsWithoutContention) {
    // The PC's clock while it sends the version text rises as often on the
    // 48K, whose ULA holds up the program's memory below 0x8000, as on a
    // Pentagon: the bit loops run from memory the ULA never touches.
    long long median[2] = {};
    for (int i = 0; i < 2; ++i) {
        test::TempTree tree("tov-zx-contention");
        Script s;
        s.key(20, "v").shot(60, "version");
        s.quit_from(10);
        Session run_ = run(tree, s, {"--stats", i == 0 ? "--machine=48" : "--machine=pentagon"});
        EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
        EXPECT_NE(screen(tree, "version").find("-= Tervask-Obrin-Velamor v1.12 ="), std::string::npos);
        const std::size_t at = run_.zx_out.find(" T-states (median); Spectrum");
        ASSERT_NE(at, std::string::npos) << run_.zx_out;
        std::size_t from = at;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(run_.zx_out[from - 1]))) --from;
        median[i] = std::stoll(run_.zx_out.substr(from, at - from));
    }
    EXPECT_GT(median[0], 0);
    EXPECT_EQ(median[0], median[1]);
}

TEST(SpectrumSession, TheFirstFetchOfTheReadmeAsWritten) {
    // v, then o, *.$C and ENTER: the Hobeta file comes onto the disk, the
    // plain one stays on the PC.
    test::TempTree tree("tov-zx-readme");
    fs::create_directories(tree.path("pc"));
    fs::copy_file(FIXTURES + "hello.$C", tree.path("pc/hello.$C"));
    tree.file("pc/notes.txt", "not a Hobeta file\r\n");
    Script s;
    s.key(20, "v").shot(60, "version");
    s.key(10, "o").key(30, "\"*.$C\"").key(6, "ENTER").shot(300, "fetched");
    // A mask that matches nothing: tov sends nothing, the program's own wait ends.
    s.key(10, "o").key(30, "\"*.xyz\"").key(6, "ENTER").shot(1100, "nothing");
    s.quit_from(10);
    Session run_ = run(tree, s, {});
    EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
    EXPECT_NE(screen(tree, "version").find("-= Tervask-Obrin-Velamor v1.12 ="), std::string::npos)
        << screen(tree, "version");
    EXPECT_NE(screen(tree, "fetched").find("\nFetched."), std::string::npos) << screen(tree, "fetched");
    EXPECT_NE(screen(tree, "nothing").find("\nNothing came: no file matches?"), std::string::npos)
        << screen(tree, "nothing");
    std::map<std::string, std::string> disk = disk_files(tree.path("A.trd"));
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_TRUE(same_bytes(disk["hello   .C"], read_file(FIXTURES + "hello.$C")));
}

TEST(SpectrumSession, ADriveChangeThatTovAsksForFromItsCommandLineIsAnsweredFromTheMenu) {
    // tov's Z_0 runs before its main loop: the menu takes the command frame.
    test::TempTree tree("tov-zx-drive");
    Script s;
    s.shot(400, "drive");
    s.key(10, "v").shot(60, "version");
    s.quit_from(10);
    Session run_ = run(tree, s, {}, true, "", nullptr, {"Z_0"});
    EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
    EXPECT_NE(screen(tree, "drive").find("The PC asks for drive A\n"), std::string::npos) << screen(tree, "drive");
    EXPECT_NE(run_.tov_out.find("End receive"), std::string::npos) << run_.tov_out;  // a blank to its 'C'
    // Quiet while tov drained the line: the version request after it is served.
    EXPECT_NE(screen(tree, "version").find("-= Tervask-Obrin-Velamor v1.12 ="), std::string::npos)
        << screen(tree, "version");
}

TEST(SpectrumSession, SpaceBetweenBlocksBreaksTheBatchOffOnBothSides) {
    // Pressed in the middle of a 95-sector file each way.
    for (bool fetch : {true, false}) {
        SCOPED_TRACE(fetch ? "fetch" : "send");
        test::TempTree tree("tov-zx-space");
        fs::create_directories(tree.path("pc"));
        fs::copy_file(FIXTURES + "cc2020in.$C", tree.path("pc/cc2020in.$C"));
        fs::copy_file(FIXTURES + "cc2020in.trd", tree.path("A.trd"));
        Script s;
        if (fetch) {
            s.key(20, "o").key(30, "\"cc*.*\"").key(6, "ENTER");
        } else {
            send_third_file(s, 20);
        }
        // Held for a second: the program looks between blocks, and a block
        // with its sector's disk call takes a quarter of a second or more.
        s.key(300, "SPACE*50").shot(100, "stopped");
        s.quit_from(10);
        Session run_ = run(tree, s, {});
        EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
        const std::vector<std::string> rows = screen_text(tree.path("stopped.png"));
        ASSERT_EQ(rows.size(), 24u);
        EXPECT_EQ(rows[23], "Stopped by SPACE.") << joined(rows);
        EXPECT_NE(run_.tov_out.find("Break"), std::string::npos) << run_.tov_out;  // the CAN it was sent
        EXPECT_TRUE(disk_files(tree.path("A.trd")) == disk_files(FIXTURES + "cc2020in.trd"));
        EXPECT_FALSE(fs::exists(tree.path("pc/cc2020in.$C0"))) << "nothing stored on the PC";
    }
}

TEST(SpectrumSession, WithoutTrdosTheDiskCommandsSaySoAndTheCableOnesWork) {
    // 0x3D13 holds what the ROM holds there: a call would never come back.
    test::TempTree tree("tov-zx-notrdos");
    Script s;
    s.key(20, "o").shot(30, "fetch");
    s.key(10, "s").shot(30, "send");
    s.key(10, "z").shot(30, "drive");
    s.key(10, "v").shot(60, "version");
    s.quit_from(10);
    Session run_ = run(tree, s, {"--trdos=no"});
    EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
    for (const char* shot : {"fetch", "send", "drive"}) {
        const std::vector<std::string> rows = screen_text(tree.path(std::string(shot) + ".png"));
        ASSERT_EQ(rows.size(), 24u) << shot;
        EXPECT_EQ(rows[23], "No TR-DOS: no disk commands.") << shot << "\n" << joined(rows);
    }
    EXPECT_NE(screen(tree, "version").find("-= Tervask-Obrin-Velamor v1.12 ="), std::string::npos)
        << screen(tree, "version");
}

// The sector where the disk's first file begins.
std::uint32_t first_file_sector(const std::string& trd) {
    const std::string bytes = read_file(trd);
    host::TrdosDisk disk;
    EXPECT_EQ(host::read_image(host::ImageFormat::trd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               disk),
              "");
    return static_cast<std::uint32_t>(disk.files[0].offset / host::TRDOS_SECTOR_SIZE);
}

TEST(SpectrumSession, ADiskThatFailsIsSaidInWordsAndThePcStoresNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool fetch;
        bool to_drive_b;
        const char* says;
    };
    const std::string bad = "--bad-sector=A:" + std::to_string(first_file_sector(FIXTURES + "hello.trd"));
    const Case cases[] = {
        {"drive B holds no disk", {}, true, true, "The disk failed (code 80)."},
        {"a write-protected disk", {"--protect=A"}, true, false, "The disk failed (code 40)."},
        {"a sector that cannot be read", {bad}, false, false, "The disk failed (code 10)."},
        {"a full disk", {}, true, false, "No room on the disk."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempTree tree("tov-zx-diskfail");
        fs::create_directories(tree.path("pc"));
        fs::copy_file(FIXTURES + "pixfx.$C", tree.path("pc/pixfx.$C"));
        std::string disk = read_file(FIXTURES + "hello.trd");
        if (std::string(c.what) == "a full disk") disk[host::TRD_FREE_SECTORS] = 1, disk[host::TRD_FREE_SECTORS + 1] = 0;
        tree.file("A.trd", disk);
        Script s;
        if (c.to_drive_b) {
            s.key(20, "o").key(30, "BREAK");  // the drive first, as a user who sees the prompt would
            s.key(10, "z").key(10, "\"1\"").key(6, "ENTER").shot(600, "drive");
        }
        if (c.to_drive_b) {
            s.key(20, "o");  // the catalogue cannot be read: no prompt comes
        } else if (c.fetch) {
            s.key(20, "o").key(30, "\"*.$C\"").key(6, "ENTER");
        } else {
            s.key(20, "s").key(30, "ENTER").key(10, "s");
        }
        s.shot(900, "failed");
        s.quit_from(10);
        Session run_ = run(tree, s, c.options);
        EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
        if (c.to_drive_b) {
            EXPECT_NE(screen(tree, "drive").find("The PC asks for drive B\n"), std::string::npos) << screen(tree, "drive");
        }
        const std::vector<std::string> rows = screen_text(tree.path("failed.png"));
        ASSERT_EQ(rows.size(), 24u);
        EXPECT_EQ(rows[23], c.says) << joined(rows);
        EXPECT_EQ(joined(rows).find("ok"), std::string::npos) << joined(rows);
        EXPECT_EQ(run_.tov_out.find(" ok."), std::string::npos) << run_.tov_out;
        EXPECT_TRUE(disk_files(tree.path("A.trd")) == disk_files(FIXTURES + "hello.trd"));
        EXPECT_FALSE(fs::exists(tree.path("B.trd")));
        std::size_t pc_files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tree.path("pc"))) ++pc_files;
        EXPECT_EQ(pc_files, 1u) << "nothing stored on the PC";
    }
}

// A Hobeta image of one sector of `fill` bytes.
std::string hobeta(const char* name, char type, std::uint16_t start, char fill) {
    host::TrdosFile file{};
    std::memcpy(file.name.data(), name, 8);
    file.type = static_cast<std::uint8_t>(type);
    file.start = start;
    file.length = 256;
    file.sectors = 1;
    std::uint8_t header[host::HOBETA_HEADER_SIZE];
    host::hobeta_header(file, header);
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + std::string(256, fill);
}

TEST(SpectrumSession, NewEntriesGoAfterDeletedOnesAndSequentialPartsKeepTheirNames) {
    // A disk with a deleted entry and a live one, counting only the live
    // one; the PC holds two parts (0 and 1) of one sequential file.
    test::TempTree tree("tov-zx-entries");
    fs::create_directories(tree.path("pc"));
    tree.file("pc/seq0.$#", hobeta("seqfile ", '#', 0, 'a'));
    tree.file("pc/seq1.$#", hobeta("seqfile ", '#', 1, 'b'));
    std::vector<std::uint8_t> image = host::empty_image(host::ImageFormat::trd, "entries");
    for (const char* name : {"gone    ", "kept    "}) {
        host::TrdosDisk disk;
        ASSERT_EQ(host::read_image(host::ImageFormat::trd, image.data(), image.size(), disk), "");
        const std::string file = hobeta(name, 'C', 0x8000, name[0]);
        std::size_t index = 0;
        ASSERT_EQ(host::add_file(image, disk, reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), index), "");
    }
    image[0] = 1;  // "gone" deleted
    image[host::TRD_FILE_COUNT] = 1;
    image[host::TRD_DELETED_COUNT] = 1;
    tree.file("A.trd", std::string(image.begin(), image.end()));
    Script s;
    s.key(20, "o").key(30, "\"*.*\"").key(6, "ENTER").shot(900, "fetched");
    s.quit_from(10);
    Session run_ = run(tree, s, {});
    EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
    EXPECT_NE(screen(tree, "fetched").find("\nFetched."), std::string::npos) << screen(tree, "fetched");
    const std::string bytes = read_file(tree.path("A.trd"));
    host::TrdosDisk disk;
    ASSERT_EQ(host::read_image(host::ImageFormat::trd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               disk),
              "");
    ASSERT_EQ(disk.count, 4u);
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < disk.count; ++i) {
        const host::TrdosFile& f = disk.files[i];
        entries.push_back(std::string(f.name.begin(), f.name.end()) + static_cast<char>(f.type) +
                          std::to_string(f.start & 0xFF) + (f.deleted ? " deleted" : "") + " " +
                          bytes.substr(f.offset, 1));
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"\x01one    C0 deleted g", "kept    C0 k", "seqfile #0 a", "seqfile #1 b"}));
}

TEST(SpectrumSession, AFileGoesToAndFromTheDiskATrackAtATime) {
    // 31 sectors fetched after hello's three files (from sector 10 of track
    // 3 on), then sent back: each track's run is one TR-DOS call (6 sectors,
    // a track of 16, then 9), so that a real drive turns once a track, not
    // once a sector.
    test::TempTree tree("tov-zx-tracks");
    fs::create_directories(tree.path("pc"));
    fs::copy_file(FIXTURES + "fire.$C", tree.path("pc/fire.$C"));
    fs::copy_file(FIXTURES + "hello.trd", tree.path("A.trd"));
    Script s;
    s.key(20, "o").key(30, "\"fi*.*\"").key(6, "ENTER").shot(600, "fetched");
    s.key(10, "s").key(30, "DOWN").key(10, "DOWN").key(10, "DOWN").key(10, "ENTER").key(10, "s").shot(600, "sent");
    s.quit_from(10);
    Session run_ = run(tree, s, {});
    EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
    EXPECT_NE(screen(tree, "fetched").find("\nFetched."), std::string::npos) << screen(tree, "fetched");
    EXPECT_NE(screen(tree, "sent").find("\nSent."), std::string::npos) << screen(tree, "sent");
    EXPECT_TRUE(same_bytes(disk_files(tree.path("A.trd"))["fire    .C"], read_file(FIXTURES + "fire.$C")));
    std::vector<std::string> pc;
    for (const auto& entry : fs::directory_iterator(tree.path("pc"))) pc.push_back(read_file(entry.path().string()));
    ASSERT_EQ(pc.size(), 2u);
    EXPECT_TRUE(same_bytes(pc[0], pc[1]));
    // The catalogue read twice; three runs written, the catalogue's sector
    // and the system sector; three runs read.
    const std::size_t at = run_.zx_out.find(" TR-DOS calls (");
    ASSERT_NE(at, std::string::npos) << run_.zx_out;
    std::size_t from = at;
    while (from > 0 && std::isdigit(static_cast<unsigned char>(run_.zx_out[from - 1]))) --from;
    EXPECT_EQ(run_.zx_out.substr(from, at - from), "10") << run_.zx_out;
}

void kill_tov(test::ChildProcess& tov) { ::kill(tov.pid(), SIGKILL); }

TEST(SpectrumSession, TovKilledInTheMiddleOfAFileLeavesTheProgramInItsMenuSayingWhy) {
    struct Case {
        const char* what;
        const char* tov_shows;  // tov is killed once its console shows this
        bool fetch;
    };
    // tov's console line that ends with the count of files is complete (the
    // next line has begun) once the file is under way: block 1 asked for
    // (fetch) or taken (send).
    for (const Case& c : {Case{"fetch", "Число файлов=1", true}, Case{"send", "Число файлов=1", false}}) {
        SCOPED_TRACE(c.what);
        test::TempTree tree("tov-zx-killed");
        fs::create_directories(tree.path("pc"));
        fs::copy_file(FIXTURES + "cc2020in.$C", tree.path("pc/cc2020in.$C"));
        fs::copy_file(FIXTURES + "cc2020in.trd", tree.path("A.trd"));
        Script s;
        if (c.fetch) {
            s.key(20, "o").key(30, "\"cc*.*\"").key(6, "ENTER");
        } else {
            send_third_file(s, 20);
        }
        s.quit_from(2000);
        Session run_ = run(tree, s, {}, true, c.tov_shows, kill_tov);
        EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
        const std::vector<std::string> rows = screen_text(tree.path("end.png"));
        ASSERT_EQ(rows.size(), 24u);
        EXPECT_EQ(rows[23], "No answer from the PC.") << joined(rows);
        // The disk keeps its catalogue: a file cut short enters it never.
        EXPECT_TRUE(disk_files(tree.path("A.trd")) == disk_files(FIXTURES + "cc2020in.trd"));
    }
}

}  // namespace
}  // namespace tov::zxtest
