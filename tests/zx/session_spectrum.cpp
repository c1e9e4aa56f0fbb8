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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/pure/trdos_image.h"
#include "spectrum_screen.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov::zxtest {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> ENV = test::child_environment({"LC_ALL=C.UTF-8"});
const std::string FIXTURES = TOV_SOURCE_DIR "/tests/fixtures/trd/";
// Emulated sessions run for seconds of real time, the more on a busy machine.
constexpr int SESSION_WAIT_MS = 240'000;

std::string spectrum_program(const char* name) {
    return (fs::path(TOV_ZX_BINARY).parent_path().parent_path() / "spectrum" / name).string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A key script written as the session goes, each step some frames after the
// one before, and pictures of the screen between them. tov-zx holds each key
// for 3 frames and lets it go for 3, a typed text one character after the
// other, and queues what comes while it types: the script counts the same.
class Script {
public:
    // `item` pressed `gap` frames after the last step has been typed.
    Script& key(int gap, const std::string& item) {
        frame_ += gap;
        lines_ += std::to_string(frame_) + " " + item + "\n";
        const bool text = item.size() >= 2 && item.front() == '"';
        frame_ += KEY_FRAMES * (text ? static_cast<int>(item.size()) - 2 : 1);
        return *this;
    }
    // The screen `gap` frames on, saved as NAME.png.
    Script& shot(int gap, const std::string& name) {
        frame_ += gap;
        shots_.push_back("--screen-at=" + std::to_string(frame_) + ":" + name + ".png");
        return *this;
    }
    // Presses q every 100 frames for a while: the first that meets the menu
    // ends the run, however long the waits before it took.
    Script& quit_from(int gap) {
        frame_ += gap;
        for (int i = 0; i < 20; ++i) key(100, "q");
        return *this;
    }
    const std::string& lines() const { return lines_; }
    const std::vector<std::string>& shots() const { return shots_; }
    int frame() const { return frame_; }

private:
    static constexpr int KEY_FRAMES = 6;
    int frame_ = 0;
    std::string lines_;
    std::vector<std::string> shots_;
};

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

std::string screen(test::TempTree& tree, const std::string& name) {
    return joined(screen_text(tree.path(name + ".png")));
}

// The disk's files as Hobeta images (header, then the sectors), by name and type.
std::map<std::string, std::string> disk_files(const std::string& trd) {
    const std::string bytes = read_file(trd);
    host::TrdosDisk disk;
    const std::string problem = host::read_image(host::ImageFormat::trd, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size(), disk);
    EXPECT_EQ(problem, "");
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < disk.count; ++i) {
        const host::TrdosFile& f = disk.files[i];
        if (f.deleted) continue;
        std::uint8_t header[host::HOBETA_HEADER_SIZE];
        host::hobeta_header(f, header);
        std::string name(f.name.begin(), f.name.end());
        files[name + "." + static_cast<char>(f.type)] =
            std::string(reinterpret_cast<const char*>(header), sizeof header) +
            bytes.substr(f.offset, std::size_t{f.sectors} * host::TRDOS_SECTOR_SIZE);
    }
    return files;
}

// Two files' bytes equal; else where they first differ (not the bytes).
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return testing::AssertionFailure() << got.size() << " bytes against " << want.size() << ", first difference at byte "
                                       << at;
}

// Types `path` (an absolute Linux path) as the DOS path C:\... that tov's C command takes.
Script& type_dos_path(Script& script, const std::string& path) {
    script.key(6, "\"C:\"");
    std::size_t from = 1;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        script.key(6, "SYMBOL+D").key(6, "\"" + path.substr(from, slash - from) + "\"");
        from = slash + 1;
    }
    return script;
}

TEST(SpectrumSession, EveryMenuItemWithTheBuiltTovAndFilesByteForByteBothWays) {
    // Quiet, then noise on every status bit that carries no line (both
    // ends) at the slowest memory and port timing.
    for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                     std::vector<std::string>{"--noise=23", "--slowest"}}) {
        SCOPED_TRACE(options.empty() ? "quiet" : "noise, slowest");
        test::TempTree tree("tov-zx-session");
        fs::create_directories(tree.path("pc"));
        for (const char* f : {"hello.$C", "pixfx.$C", "draw_img.$C"}) fs::copy_file(FIXTURES + f, tree.path("pc/") + f);
        tree.file("pc/notes.txt", "Spectrum notes\r\nsecond line\r\n");
        fs::copy_file(FIXTURES + "fire.trd", tree.path("A.trd"));

        Script s;
        s.key(20, "v").shot(60, "version");
        s.key(10, "i").shot(60, "status");
        s.key(10, "h").key(6, "\"1\"").key(6, "ENTER");
        s.key(20, "e").key(6, "\"0\"").key(6, "ENTER");
        s.key(20, "c");
        type_dos_path(s, tree.path("pc")).key(6, "ENTER").shot(40, "dir");
        s.key(10, "b").key(6, "\"hello\"").key(6, "ENTER").shot(60, "string");
        s.key(10, "u").key(6, "\"pwd\"").key(6, "ENTER").shot(80, "command");
        s.key(10, "z").key(6, "\"0\"").key(6, "ENTER").shot(500, "drive");
        s.key(10, "d").shot(500, "catalogue");
        s.key(10, "o").key(6, "\"*.*\"").key(6, "ENTER").shot(900, "fetched");
        // The disk's third file, fire C (31 sectors).
        s.key(10, "s").key(20, "DOWN").key(10, "DOWN").key(10, "ENTER").key(10, "s").shot(1200, "sent");
        s.key(10, "x").shot(60, "ended");
        s.quit_from(10);
        Session run_ = run(tree, s, options);

        EXPECT_EQ(run_.zx.exit_status, 0) << "the program did not come back to its menu for q\n" << run_.zx_out;
        std::size_t at = 0;
        for (const char* section : {"ask version", "ask info", "set HOBETA=1", "set ERASE=0", "change dir", "transmit string",
                                    "start command", "change disk on ZX", "transmit catalogue", "out file(s)", "in file(s)",
                                    "End programm"}) {
            at = run_.tov_out.find(section, at);
            EXPECT_NE(at, std::string::npos) << section << "\n" << run_.tov_out;
            if (at == std::string::npos) break;
        }

        // What the Spectrum showed of each answer.
        // The title is 33 characters: its last goes on the next row.
        EXPECT_NE(screen(tree, "version").find("Version of the PC:\n-= Tervask-Obrin-Velamor v1.12 =\n-\n"),
                  std::string::npos) << screen(tree, "version");
        EXPECT_NE(screen(tree, "version").find("Hobeta."), std::string::npos) << screen(tree, "version");
        EXPECT_NE(screen(tree, "status").find("H: On\nD: Off\nC: C:\\"), std::string::npos) << screen(tree, "status");
        EXPECT_NE(screen(tree, "dir").find("Sent C C:\\"), std::string::npos) << screen(tree, "dir");
        EXPECT_NE(screen(tree, "string").find("The PC sends back:\nhello\n"), std::string::npos) << screen(tree, "string");
        EXPECT_NE(screen(tree, "command").find("start\n\nend=0\n"), std::string::npos) << screen(tree, "command");
        EXPECT_NE(screen(tree, "drive").find("The PC asks for drive A\n"), std::string::npos) << screen(tree, "drive");
        EXPECT_NE(screen(tree, "catalogue").find("hello   .$C  273\n"), std::string::npos) << screen(tree, "catalogue");
        EXPECT_NE(screen(tree, "fetched").find("Files: 4\n"), std::string::npos) << screen(tree, "fetched");
        EXPECT_NE(screen(tree, "fetched").find("\nFetched."), std::string::npos) << screen(tree, "fetched");
        EXPECT_NE(screen(tree, "sent").find("fire    .C 32/32  ok\n"), std::string::npos) << screen(tree, "sent");
        EXPECT_NE(screen(tree, "sent").find("\nSent."), std::string::npos) << screen(tree, "sent");
        EXPECT_NE(screen(tree, "ended").find("tov has ended."), std::string::npos) << screen(tree, "ended");

        // Fetched onto the disk: each PC file whole, the plain one with the
        // header tov made for it; the disk's own files untouched.
        std::map<std::string, std::string> disk = disk_files(tree.path("A.trd"));
        std::map<std::string, std::string> before = disk_files(FIXTURES + "fire.trd");
        for (const auto& [name, image] : before) EXPECT_TRUE(same_bytes(disk[name], image)) << name;
        EXPECT_TRUE(same_bytes(disk["hello   .C"], read_file(FIXTURES + "hello.$C")));
        EXPECT_TRUE(same_bytes(disk["pixfx   .C"], read_file(FIXTURES + "pixfx.$C")));
        EXPECT_TRUE(same_bytes(disk["draw_img.C"], read_file(FIXTURES + "draw_img.$C")));
        const std::string notes = disk["notes.tx.C"];
        ASSERT_EQ(notes.size(), 17u + 256u);
        EXPECT_EQ(static_cast<std::uint8_t>(notes[11]), 29);  // the length
        EXPECT_EQ(notes.substr(17, 29), "Spectrum notes\r\nsecond line\r\n");
        EXPECT_EQ(disk.size(), before.size() + 4);
        // Sent from the disk: the PC's Hobeta file is the fixture's image of it.
        EXPECT_TRUE(same_bytes(read_file(tree.path("pc/fire____.$C")), read_file(FIXTURES + "fire.$C")));
    }
}

TEST(SpectrumSession, WithoutTovEveryRequestTimesOutToTheMenuAndSaysWhy) {
    test::TempTree tree("tov-zx-absent");
    fs::copy_file(FIXTURES + "hello.trd", tree.path("A.trd"));
    Script s;
    s.key(20, "v").shot(400, "version");
    s.key(10, "o").key(6, "\"*.*\"").key(6, "ENTER").shot(400, "fetch");
    s.key(10, "s").key(20, "ENTER").key(10, "s").shot(1000, "send");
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
    // The program assembled for the joystick port and the Covox latch.
    test::TempTree tree("tov-zx-ttl");
    Script s;
    s.key(20, "v").shot(60, "version");
    s.quit_from(10);
    Session run_ = run(tree, s, {"--bin=" + spectrum_program("tovzx-ttl.bin"), "--iface=ttl"});
    EXPECT_EQ(run_.zx.exit_status, 0) << run_.zx_out;
    EXPECT_NE(screen(tree, "version").find("-= Tervask-Obrin-Velamor v1.12 ="), std::string::npos)
        << screen(tree, "version");
    EXPECT_NE(run_.tov_out.find("ask version"), std::string::npos) << run_.tov_out;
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
    s.key(10, "o").key(6, "\"*.$C\"").key(6, "ENTER").shot(300, "fetched");
    // A mask that matches nothing: tov sends nothing, the program's own wait ends.
    s.key(10, "o").key(6, "\"*.xyz\"").key(6, "ENTER").shot(800, "nothing");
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
            s.key(20, "o").key(6, "\"cc*.*\"").key(6, "ENTER");
        } else {
            s.key(20, "s").key(20, "DOWN").key(10, "DOWN").key(10, "ENTER").key(10, "s");
        }
        s.key(300, "SPACE").shot(100, "stopped");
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
            s.key(20, "o").key(6, "\"cc*.*\"").key(6, "ENTER");
        } else {
            s.key(20, "s").key(20, "DOWN").key(10, "DOWN").key(10, "ENTER").key(10, "s");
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
