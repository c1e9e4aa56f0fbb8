// Whole sessions through the built programs: tov serving in a temporary
// directory, tov-peer playing the Spectrum on the virtual cable. Every file
// that crosses the cable is compared byte for byte with its source.
//
// The sessions speak version 3 of the cable (leases, through shared memory),
// so that tov's drain of the line before each batch it sends (some 1.4
// million port operations) costs a few round trips and each round trip well
// under a microsecond; one session keeps to today's protocol, where each
// status read is a round trip on the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/pure/cp866.h"
#include "sim/zx_exchanges.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::string PEER = TOV_BINARY_DIR "/tov-peer";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});
// A session's bound: generous, for a loaded machine under the sanitizers.
constexpr int SESSION_WAIT_MS = 300'000;

std::string as_string(const sim::Bytes& b) { return std::string(b.begin(), b.end()); }
sim::Bytes as_bytes(const std::string& s) { return sim::Bytes(s.begin(), s.end()); }

// `n` bytes that differ from one position to the next, so that a shifted or
// repeated sector shows.
sim::Bytes pattern(std::size_t n, unsigned seed) {
    sim::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 251) & 0xFF);
    return b;
}

std::size_t cp866_length(const std::string& utf8) {
    std::string out(utf8.size() + 1, '\0');
    return host::utf8_to_cp866(utf8.data(), utf8.size(), out.data(), out.size());
}

// The block that tov-peer prints for a text: a headline, then each line
// indented by four blanks. `lines` are UTF-8, each ended by CR on the cable.
std::string text_report(const std::string& action, const std::string& what, const std::vector<std::string>& lines) {
    std::size_t bytes = 0;
    std::string body;
    for (const std::string& l : lines) {
        bytes += cp866_length(l) + 1;
        body += "    " + l + "\n";
    }
    return action + ": " + what + ", " + std::to_string(bytes) + " bytes, " + std::to_string(lines.size()) + " lines\n" +
           body;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct SessionRun {
    test::ChildEnd tov;
    test::ChildEnd peer;
    std::string tov_out, tov_err, peer_out, peer_err;
    // For messages: both sides' outputs.
    std::string both() const {
        return "\n--- tov:\n" + tov_out + tov_err + "\n--- tov-peer:\n" + peer_out + peer_err;
    }
};

// A temporary tree: pc/ is tov's current directory, zx/ holds the
// Spectrum's files, got/ what it receives; the socket is beside them.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.dir("pc");
        tree_.dir("zx");
        tree_.dir("got");
    }

    SessionRun run(const std::vector<std::string>& actions, const std::vector<std::string>& tov_args = {},
                   int cable_version = 3) {
        std::vector<std::string> args = {"--listen=" + tree_.path("cable"), "--out=" + tree_.path("got")};
        args.insert(args.end(), actions.begin(), actions.end());
        SessionRun r;
        test::ChildProcess peer(PEER, args, UTF8, tree_.path("zx"));
        // The peer says so once the socket is there: tov can connect.
        EXPECT_TRUE(peer.wait_for_stdout("listening on")) << peer.out() << peer.err();
        const char* prefix = cable_version == 3 ? "--port=shm:" : cable_version == 2 ? "--port=unix2:" : "--port=unix:";
        std::vector<std::string> tov_argv = {prefix + tree_.path("cable")};
        tov_argv.insert(tov_argv.end(), tov_args.begin(), tov_args.end());
        test::ChildProcess tov(TOV, tov_argv, UTF8, tree_.path("pc"));
        r.tov = tov.wait(SESSION_WAIT_MS);
        r.peer = peer.wait(SESSION_WAIT_MS);
        r.tov_out = tov.out();
        r.tov_err = tov.err();
        r.peer_out = peer.out();
        r.peer_err = peer.err();
        return r;
    }

    void put(const std::string& relative, const sim::Bytes& bytes) { tree_.file(relative, as_string(bytes)); }
    sim::Bytes get(const std::string& relative) const { return as_bytes(tree_.read(relative)); }
    std::string path(const std::string& relative) const { return tree_.path(relative); }

    // tov's current directory as the Spectrum sees it: drive C: is the
    // directory tov was started in.
    std::string dos_dir() const { return "C:\\"; }

    test::TempTree tree_;
};

// Files that the Spectrum sends, with HOBETA on and then off.
TEST_F(Session, FilesFromTheSpectrumAreStoredByteForByteAsImagesAndAsPlainData) {
    const sim::Bytes notes = pattern(600, 1);              // 3 sectors, the last one partly used
    const sim::Bytes code = pattern(300, 2);
    const sim::Bytes game = sim::make_image("GAME", 'B', code, 23760);  // a Hobeta image on the Spectrum's side
    const sim::Bytes twin_a = pattern(10, 3), twin_b = pattern(20, 4);
    put("zx/notes.txt", notes);
    put("zx/GAME.$B", game);
    put("zx/a.bin", twin_a);
    put("zx/b.bin", twin_b);
    put("zx/empty.bin", {});
    // A blank in the name, two files of the same name, an empty file (no sectors).
    const std::string batch = "send:notes.txt:MY NOTES:T,GAME.$B,a.bin:TWIN,b.bin:TWIN,empty.bin:EMPTY";

    SessionRun r = run({batch, "command:H:0", batch, "quit"});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    EXPECT_EQ(r.peer.exit_status, 0) << r.both();
    EXPECT_NE(r.peer_out.find(batch + ": 5 files stored by tov\n"), std::string::npos) << r.both();

    const sim::Bytes header_only(sim::make_image("EMPTY", 'C', {}));
    ASSERT_EQ(header_only.size(), 17u);
    struct Stored {
        const char* name;
        sim::Bytes bytes;
    };
    const std::vector<Stored> expected = {
        // HOBETA on: the whole image, under NAME.$T.
        {"MY_NOTES.$T", sim::make_image("MY NOTES", 'T', notes)},
        {"GAME____.$B", game},
        {"TWIN____.$C", sim::make_image("TWIN", 'C', twin_a)},
        {"TWIN____.$C0", sim::make_image("TWIN", 'C', twin_b)},
        {"EMPTY___.$C", header_only},
        // HOBETA off: the data alone, cut to the header's length, under NAME.T.
        {"MY_NOTES.T", notes},
        {"GAME____.B", code},
        {"TWIN____.C", twin_a},
        {"TWIN____.C0", twin_b},
        {"EMPTY___.C", {}},
    };
    std::vector<std::string> names;
    for (const Stored& s : expected) {
        names.push_back(s.name);
        ASSERT_TRUE(fs::exists(path("pc/" + std::string(s.name)))) << s.name << r.both();
        EXPECT_EQ(get("pc/" + std::string(s.name)), s.bytes) << s.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(path("pc")), names) << "nothing else is stored";
}

// Settings given on tov's command line show in the version text; S_ there
// ends tov before it serves anything.
TEST_F(Session, CommandLineSettingsChangeTheVersionTextAndSEndsTov) {
    SessionRun r = run({"version", "quit"}, {"H_0", "E_1"});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    EXPECT_NE(r.peer_out.find(text_report("version", "version text",
                                          {"-= Tervask-Obrin-Velamor v1.12 =-", "Текущий каталог:", dos_dir(),
                                           "Принимать файлы как текст.", "Переданные файлы удалять."})),
              std::string::npos)
        << r.both();
    EXPECT_LT(r.tov_out.find("set HOBETA=0"), r.tov_out.find("set ERASE=1")) << r.both();
    EXPECT_LT(r.tov_out.find("set ERASE=1"), r.tov_out.find("ask version")) << r.both();

    SessionRun ended = run({"idle:1000"}, {"S_", "H_0"});
    ASSERT_TRUE(ended.tov.ended) << ended.both();
    EXPECT_EQ(ended.tov.exit_status, 0) << ended.both();
    EXPECT_EQ(ended.tov_out.find("set HOBETA"), std::string::npos) << "nothing after S_ runs" << ended.both();
    EXPECT_TRUE(ended.tov_out.ends_with("End programm ─────────────────────────\n")) << ended.both();
}

// A header that tov must refuse, a header without sectors, and the end of a
// session by the peer hanging up; on today's protocol, version 1.
TEST_F(Session, ABrokenHeaderIsRefusedAndTheSessionGoesOn) {
    const sim::Bytes good = pattern(40, 5);
    put("zx/good.C", good);
    // FILE.TXT with length 1000 and 4 sectors, its checksum E9 83 spoiled to E9 84.
    const std::string broken = "send-header:46494C452E545854430000E80300" "04E984";
    // S = 0, length 0: a valid header with nothing after it.
    const std::string no_sectors = "send-header:5A45524F2020202043000000000000";

    SessionRun r = run({broken, no_sectors, "send:good.C"}, {}, 1);  // today's protocol
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.peer.exit_status, 0) << r.both();
    EXPECT_NE(r.peer_out.find(broken + ": 0 files stored by tov; tov refused file 1 with CAN; then it sent [18] x9\n"),
              std::string::npos)
        << r.both();
    EXPECT_NE(r.tov_out.find("нет заголовка HOBETA!"), std::string::npos) << r.both();
    EXPECT_NE(r.peer_out.find(no_sectors + ": 1 file stored by tov\n"), std::string::npos) << r.both();
    EXPECT_NE(r.peer_out.find("send:good.C: 1 file stored by tov\n"), std::string::npos) << r.both();

    EXPECT_EQ(names_in(path("pc")), (std::vector<std::string>{"ZERO____.$C", "good____.$C"}));
    EXPECT_EQ(get("pc/ZERO____.$C"), sim::make_image("ZERO", 'C', {}));
    EXPECT_EQ(get("pc/good____.$C"), sim::make_image("good", 'C', good));

    // No quit: the peer hangs up after its last action, and tov ends.
    EXPECT_EQ(r.tov.exit_status, 1);
    EXPECT_EQ(r.tov_err, "tov: the peer at unix:" + path("cable") + " closed the connection\n");
}

// Control bytes in a header's name or type never reach a name on disk.
TEST_F(Session, ControlBytesInReceivedNamesAreStoredAsUnderscores) {
    // Empty files (S = 0, length 0) named ESC ] 0 ; p w n BEL of type ESC, and
    // LF ESC [ 2 J BEL CR BS of type C; then, with HOBETA off, BBBBBBBB of type LF.
    const std::string title = "send-header:1B5D303B70776E07" "1B" "0000" "0000" "00" "00";
    const std::string clear = "send-header:0A1B5B324A070D08" "43" "0000" "0000" "00" "00";
    const std::string plain = "send-header:4242424242424242" "0A" "0000" "0000" "00" "00";

    SessionRun r = run({title, clear, title, "command:H:0", plain, "quit"});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    EXPECT_EQ(names_in(path("pc")),
              (std::vector<std::string>{"BBBBBBBB._", "__0_pwn_.$_", "__0_pwn_.$_0", "___2J___.$C"}))
        << r.both();
    EXPECT_EQ(get("pc/___2J___.$C").size(), 17u);
    EXPECT_EQ(get("pc/BBBBBBBB._").size(), 0u);
    for (const char* shown : {" MS-DOS name: __0_pwn_.$_ ", " MS-DOS name: __0_pwn_.$_0 ", " MS-DOS name: ___2J___.$C ",
                              " MS-DOS name: BBBBBBBB._  "}) {
        EXPECT_NE(r.tov_out.find(shown), std::string::npos) << shown << r.both();
    }
}

// Headers whose name and type would set the terminal's title or clear its
// screen, and a C path with an escape sequence and a backspace: tov shows each of their bytes
// as a character. Its output holds no ESC, BEL or CR at all, and, since it
// runs unattended on a pipe, no backspace either: the progress counters'
// backspaces are taken back inside each whole line.
TEST_F(Session, NoByteFromThePeerActsOnTheOperatorsTerminal) {
    // Name ESC ] 0 ; p w n BEL, type ESC; start 0, length 1, one sector.
    const std::string title = "send-header:1B5D303B70776E07" "1B" "0000" "0100" "00" "01";
    // Name LF ESC [ 2 J BEL CR BS, type BS.
    const std::string clear = "send-header:0A1B5B324A070D08" "08" "0000" "0100" "00" "01";
    SessionRun r = run({title, clear, "command:C:\x1b]0;pwn\x07\x08", "quit"});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    for (char c : {'\x1b', '\x07', '\x0d'})
        EXPECT_EQ(r.tov_out.find(c), std::string::npos) << "byte " << int(c) << r.both();
    EXPECT_EQ(r.tov_out.find('\b'), std::string::npos) << r.both();
    // The same bytes as the glyphs a DOS screen showed.
    EXPECT_NE(r.tov_out.find("file: ←]0;pwn•<←>"), std::string::npos) << r.both();
    EXPECT_NE(r.tov_out.find("file: ◙←[2J•♪◘<◘>"), std::string::npos) << r.both();
    EXPECT_NE(r.tov_out.find("Переход на ←]0;pwn•◘"), std::string::npos) << r.both();
}

// A mask that matches nothing: tov says so in its log and sends nothing; the
// Spectrum gives up after its own short wait and goes on, and the fetch
// after it gets its file.
TEST_F(Session, AMaskThatMatchesNothingIsAnsweredByTheSpectrumsOwnWait) {
    put("pc/THERE.TXT", pattern(30, 11));
    SessionRun r = run({"fetch:*.NONE", "fetch:*.TXT", "quit"});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    EXPECT_EQ(r.peer.exit_status, 0) << r.both();
    EXPECT_NE(r.peer_out.find("fetch:*.NONE: tov sent no files: the mask matched nothing"), std::string::npos) << r.both();
    EXPECT_NE(r.tov_out.find("Нет файлов!"), std::string::npos) << r.both();
    EXPECT_NE(r.peer_out.find("fetch:*.TXT: 1 file received of 1 announced"), std::string::npos) << r.both();
    EXPECT_EQ(get("got/THERE.TX.$C"), sim::make_image("THERE.TX", 'C', pattern(30, 11))) << r.both();
}

// The tour of everything the Spectrum can ask of tov, in one session.
TEST_F(Session, AWholeSessionReportsSendsListsFetchesErasesAndEnds) {
    const sim::Bytes trip = pattern(200, 6);
    put("zx/trip.C", trip);
    const sim::Bytes tape = sim::make_image("TAPE", 'T', pattern(300, 7), 32768);
    const sim::Bytes text = pattern(1000, 8);
    put("pc/TAPE.$T", tape);                  // a Hobeta image: sent as it stands
    put("pc/TEXT.TXT", text);                 // plain: sent with a made header
    put("pc/TINY.BIN", {});                   // matches, but empty: not sent, stays
    put("pc/TOOBIG.BIN", pattern(65'298, 9)); // matches, but too large: not sent, stays
    put("pc/NOTES.TXT", pattern(50, 10));     // does not match: stays

    const std::vector<std::string> tour = {"version",    "status", "send:trip.C",    "catalogue",   "command:E:1",
                                           "fetch:T*.*", "status", "command:U:true", "command:Z:3", "version", "quit"};
    SessionRun r = run(tour);
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    EXPECT_EQ(r.peer.exit_status, 0) << r.both();
    EXPECT_NE(r.peer_out.find("tov-peer: 11 of 11 actions done"), std::string::npos) << r.both();
    EXPECT_NE(r.peer_out.find("cable version 3"), std::string::npos) << r.both();
    // The drive change, and a request right after tov's drain that followed it.
    EXPECT_NE(r.peer_out.find("command:Z:3: tov asked for drive 3 with [1B 4B 03 03 00]; answered SYN"), std::string::npos)
        << r.both();
    EXPECT_NE(r.tov_out.find("Переключились на диск [D]"), std::string::npos) << r.both();
    EXPECT_NE(r.peer_out.find("version: version text", r.peer_out.find("command:Z:3")), std::string::npos)
        << "the version request after the drive change was served" << r.both();
    std::vector<std::string> log = test::lines_of(r.tov_out);
    while (!log.empty() && log.back().empty()) log.pop_back();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("End programm"), std::string::npos) << r.both();

    // The version and status texts, exactly.
    const std::string dir = dos_dir();
    EXPECT_NE(r.peer_out.find(text_report("version", "version text",
                                          {"-= Tervask-Obrin-Velamor v1.12 =-", "Текущий каталог:", dir,
                                           "Принимать файлы как Hobeta.", "Переданные файлы не удалять."})),
              std::string::npos)
        << r.both();
    EXPECT_NE(r.peer_out.find(text_report("status", "status text", {"H: On ", "D: Off", "C: " + dir})), std::string::npos)
        << r.both();
    EXPECT_NE(r.peer_out.find(text_report("status", "status text", {"H: On ", "D: On ", "C: " + dir})), std::string::npos)
        << "after E_1: " << r.both();
    EXPECT_NE(r.peer_out.find("command:U:true: tov ran the command: start, end=0\n"), std::string::npos) << r.both();

    // The catalogue, taken before the fetch: the directory line, then one
    // line per file in the order of the directory search.
    const sim::Bytes sent_trip = sim::make_image("trip", 'C', trip);
    ASSERT_TRUE(fs::exists(path("got/PC-CAT.$C"))) << r.both();
    const sim::Bytes cat = get("got/PC-CAT.$C");
    ASSERT_GE(cat.size(), 17u + 256u);
    const std::size_t length = cat[11] | (cat[12] << 8);
    EXPECT_EQ(sim::Bytes(cat.begin(), cat.begin() + 9), as_bytes("PC-CAT  C"));
    EXPECT_EQ(cat[14], (length + 255) / 256);
    EXPECT_EQ(cat.size(), 17u + cat[14] * 256u);
    EXPECT_EQ(sim::header_checksum(cat.data()), cat[15] | (cat[16] << 8));
    const std::string listing(cat.begin() + 17, cat.begin() + 17 + static_cast<long>(length));
    std::vector<std::string> lines;
    for (std::size_t at = 0, cr = 0; (cr = listing.find('\r', at)) != std::string::npos; at = cr + 1)
        lines.push_back(listing.substr(at, cr - at));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(listing.back(), '\r');
    EXPECT_EQ(sim::utf8(lines[0]), " -= " + dir + " =-");
    std::vector<std::string> files(lines.begin() + 1, lines.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"NOTES   .TXT 50", "TAPE    .$T  529", "TEXT    .TXT 1000",
                                               "TINY    .BIN 0", "TOOBIG  .BIN 65298", "trip____.$C  " +
                                               std::to_string(sent_trip.size())}));

    // The fetch: the three suitable matches in the order of their names, each
    // image as the PC file stands or with a header made from its name.
    EXPECT_NE(r.peer_out.find("fetch:T*.*: 3 files received of 3 announced\n"), std::string::npos) << r.both();
    const std::size_t tape_at = r.peer_out.find("-> " + path("got/TAPE.$T"));
    const std::size_t text_at = r.peer_out.find("-> " + path("got/TEXT.TXT.$C"));
    const std::size_t trip_at = r.peer_out.find("-> " + path("got/trip.$C"));
    ASSERT_NE(tape_at, std::string::npos) << r.both();
    ASSERT_NE(text_at, std::string::npos) << r.both();
    ASSERT_NE(trip_at, std::string::npos) << r.both();
    EXPECT_LT(tape_at, text_at);
    EXPECT_LT(text_at, trip_at);
    EXPECT_EQ(get("got/TAPE.$T"), tape);
    EXPECT_EQ(get("got/TEXT.TXT.$C"), sim::make_image("TEXT.TXT", 'C', text));
    EXPECT_EQ(get("got/trip.$C"), sent_trip) << "the file the Spectrum sent came back unchanged";

    // ERASE on deleted exactly the files that were sent.
    EXPECT_EQ(names_in(path("pc")), (std::vector<std::string>{"NOTES.TXT", "TINY.BIN", "TOOBIG.BIN"}));
    EXPECT_EQ(names_in(path("got")), (std::vector<std::string>{"PC-CAT.$C", "TAPE.$T", "TEXT.TXT.$C", "trip.$C"}));
}

// tov sends a batch from its command line with ERASE on and ends at once
// (S_): the Spectrum keeps the file whose end it acknowledged, though the
// cable closed before the batch was over, as the PC deleted its copy.
TEST_F(Session, AFileFetchedRightBeforeTovEndsIsKeptOnTheSpectrumsSide) {
    const sim::Bytes readme = pattern(90, 11);
    put("pc/README.TXT", readme);
    fs::remove_all(path("got"));  // made by tov-peer
    SessionRun r = run({"fetch:*.TXT"}, {"E_1", "O_*.TXT", "S_"});
    ASSERT_TRUE(r.tov.ended && r.peer.ended) << r.both();
    EXPECT_EQ(r.tov.exit_status, 0) << r.both();
    EXPECT_FALSE(fs::exists(path("pc/README.TXT"))) << "ERASE deleted the PC's copy" << r.both();
    ASSERT_TRUE(fs::exists(path("got/README.T.$C"))) << r.both();
    EXPECT_EQ(get("got/README.T.$C"), sim::make_image("README.T", 'C', readme));
    EXPECT_NE(r.peer_out.find("-> " + path("got/README.T.$C")), std::string::npos) << r.both();
}

}  // namespace
}  // namespace tov
