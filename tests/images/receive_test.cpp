// Receiving batches of files from the Spectrum.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "host/pure/cp866.h"
#include "images/receive.h"
#include "images_fixture.h"
#include "protocol/codes.h"

namespace tov::test {
namespace {

using sim::Bytes;

// A repeatable pattern in which 256-byte blocks differ. Since 31 * 256 is a multiple of 256, i *
// 31 alone would repeat in each block; i >> 8 shifts it by one, so with seed 1 byte 0 is 1 and
// byte 256 is 2. Blocks swapped or stored twice therefore show up in a comparison.
Bytes data_of_size(std::size_t n, std::uint8_t seed = 1) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return d;
}

class Receive : public ImagesTest {
protected:
    // Plays the Spectrum sending `images` on `host`'s cable, then serves the
    // announcement as the main loop would.
    static sim::SendOutcome run_batch(ImagesSession& s, SimHost& host, const std::vector<Bytes>& images,
                                      sim::SendOptions options = {}) {
        sim::SendOutcome outcome;
        host.cable.run([&](sim::Peer& peer) { outcome = sim::send_files(peer, images, options); });
        // The announcement arrives as the main loop's frame.
        EXPECT_TRUE(receive_frame(s));
        receive_files(s);
        host.cable.read_status();
        host.cable.close();
        return outcome;
    }
    sim::SendOutcome run_batch(const std::vector<Bytes>& images, sim::SendOptions options = {}) {
        return run_batch(session, sim, images, options);
    }
    std::string screen() const { return screen_text(sim.console.output()); }
    bool logged(const char* text) const { return sim.console.output().find(text) != std::string::npos; }
};

// Images are kept in whole sectors: 700 bytes take 3, so the file has 17 + 768 = 785 bytes, the
// number the console shows. Names are filled up to eight characters with '_', and the type follows
// a '$'.
TEST_F(Receive, HobetaOnStoresWholeImages) {
    Bytes one = sim::make_image("HELLO", 'C', data_of_size(200));
    Bytes three = sim::make_image("GAME", 'B', data_of_size(700, 7));
    auto outcome = run_batch({one, three});
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.stored, 2);
    EXPECT_EQ(read_file(disk.tree.path("HELLO___.$C")), as_string(one));
    EXPECT_EQ(read_file(disk.tree.path("GAME____.$B")), as_string(three));
    EXPECT_NE(screen().find("\n                 Число файлов=2"_cp866), std::string::npos);
    EXPECT_NE(screen().find("\nfile: GAME    <B>   3  MS-DOS name: GAME____.$B    785 ok."), std::string::npos)
        << sim::utf8(screen());
    EXPECT_TRUE(logged(" End receive"));
}

TEST_F(Receive, HobetaOffStoresTheDataCutToItsLength) {
    session.settings.hobeta = false;
    Bytes data = data_of_size(300);
    auto outcome = run_batch({sim::make_image("TEXT", 'T', data)});
    EXPECT_EQ(outcome.stored, 1);
    EXPECT_EQ(read_file(disk.tree.path("TEXT____.T")), as_string(data));
}

TEST_F(Receive, HobetaOffNeverTakesMoreThanWasReceived) {
    session.settings.hobeta = false;
    Bytes image = sim::make_image("LIAR", 'C', data_of_size(256));
    image[11] = 0x00;  // length 0x2000 while one sector came
    image[12] = 0x20;
    std::uint16_t sum = sim::header_checksum(image.data());
    image[15] = static_cast<std::uint8_t>(sum);
    image[16] = static_cast<std::uint8_t>(sum >> 8);
    run_batch({image});
    EXPECT_EQ(read_file(disk.tree.path("LIAR____.C")), as_string(Bytes(image.begin() + 17, image.end())));
}

TEST_F(Receive, SectorCountsAtTheEdges) {
    // The largest image: 17 + 65280 = 65297 bytes, that is 255 full blocks and a last one with 17
    // bytes of the file.
    Bytes full = sim::make_image("FULL", 'C', data_of_size(65280));
    Bytes empty = sim::make_image("EMPTY", 'C', {});
    Bytes single = sim::make_image("ONE", 'C', data_of_size(1));
    ASSERT_EQ(full[14], 255);
    auto outcome = run_batch({full, empty, single});
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(read_file(disk.tree.path("FULL____.$C")), as_string(full));
    EXPECT_EQ(read_file(disk.tree.path("EMPTY___.$C")), as_string(empty));  // the header alone
    EXPECT_EQ(read_file(disk.tree.path("ONE_____.$C")), as_string(single));
    // The last of 256 blocks is asked for as block 0, after block 255.
    bool asked_zero = false;
    // The block number is one byte, so 256 goes out as 0. The size is tested first, which also
    // keeps wire[5] from being read in a shorter frame.
    for (const auto& f : sim.cable.sent()) asked_zero |= f.wire.size() == 265 && f.wire[5] == 0;
    EXPECT_TRUE(asked_zero);
}

TEST_F(Receive, EmptyFileWithHobetaOff) {
    session.settings.hobeta = false;
    run_batch({sim::make_image("NIL", 'C', {})});
    EXPECT_TRUE(disk.tree.has("NIL_____.C"));
    EXPECT_EQ(read_file(disk.tree.path("NIL_____.C")), "");
}

TEST_F(Receive, SpectrumNamesBecomeDosNames) {
    struct Case {
        std::string name;
        char type;
        int hobeta;
        const char* taken;   // a file that holds the first candidate, or nothing
        const char* stored;  // UTF-8, as the file system spells it
    } cases[] = {
        {"A B.C", 'C', 1, nullptr, "A_B_C___.$C"},
        {std::string("DEMO\x80\xE0", 6), '.', 1, nullptr, "DEMOАр__.$_"},
        {std::string("NU\0L", 4), 'C', 1, nullptr, "NU_L____.$C"},
        {"*?:<>|", ' ', 1, nullptr, "________.$_"},
        {"^{}~", '~', 1, nullptr, "________.$_"},
        // Control bytes never reach the disk: a terminal's title and clear-screen sequences.
        {"\x1b]0;pwn\x07", '\x1b', 1, nullptr, "__0_pwn_.$_"},
        {"\n\x1b[2J\x07\r\x08", 'C', 1, nullptr, "___2J___.$C"},
        {"BBBBBBBB", '\n', 0, nullptr, "BBBBBBBB._"},
        {"\x1b]0;pwn\x07", '\x1b', 1, "__0_pwn_.$_", "__0_pwn_.$_0"},
        {"BBBBBBBB", '\x1f', 0, "BBBBBBBB._", "BBBBBBBB._0"},
    };
    for (const Case& c : cases) {
        SimHost host;
        Disk d;
        ImagesSession s(host.link, host.clock, host.console, d.faulty);
        s.rx = Frame{};
        s.settings.hobeta = c.hobeta != 0;
        if (c.taken != nullptr) d.tree.file(c.taken, "old");
        sim::SendOutcome outcome = run_batch(s, host, {sim::make_image(c.name, c.type, {1})});
        EXPECT_EQ(outcome.stored, 1) << c.stored;
        EXPECT_TRUE(d.tree.has(c.stored)) << c.stored;
        // The console shows the name as stored, its blanks included.
        std::string shown(32, ' ');
        shown.resize(host::utf8_to_cp866(c.stored, std::strlen(c.stored), shown.data(), shown.size()));
        shown.resize(12, ' ');
        EXPECT_NE(host.console.output().find(" MS-DOS name: " + shown + " "), std::string::npos)
            << c.stored << ": " << sim::utf8(host.console.output());
    }
}

TEST_F(Receive, AtTheBatchLimitThePeerHearsThatTheBatchIsOver) {
    std::vector<Bytes> images;
    for (char c : std::string("ABC")) images.push_back(sim::make_image(std::string(1, c), 'C', data_of_size(300)));
    sim::SendOutcome outcome;
    sim.cable.run([&](sim::Peer& peer) { outcome = sim::send_files(peer, images); });
    ASSERT_TRUE(receive_frame(session));
    receive_files(session, 2);
    sim.cable.read_status();
    sim.cable.close();
    EXPECT_EQ(outcome.stored, 2);
    EXPECT_EQ(outcome.failure, "no 'C' for file 3");
    // After the last ACKs of file 2 the peer hears CAN where a 'C' would have asked for file 3.
    const std::vector<Bytes>& heard = sim.cable.received();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), Bytes{CAN});
    EXPECT_TRUE(screen().ends_with(" End receive")) << sim::utf8(screen());
    EXPECT_TRUE(disk.tree.has("B_______.$C"));
    EXPECT_FALSE(disk.tree.has("C_______.$C"));
}

TEST_F(Receive, CollisionsTakeTheNextFreeName) {
    Bytes image = sim::make_image("PAINTER1", 'C', data_of_size(10));
    disk.tree.file("painter1.$c", "old");  // a twin that differs in case is taken too
    // 35 characters, 0 to 9 and a to y. With the plain name taken by the lower-case twin, 36
    // candidates are gone and 'z' is the last one left.
    const std::string chars = "0123456789abcdefghijklmnopqrstuvwxy";
    for (char c : chars) disk.tree.file(std::string("PAINTER1.$C") + c, "old");
    // The first image takes that last name, so the second finds none free.
    auto outcome = run_batch({image, image});
    EXPECT_EQ(read_file(disk.tree.path("PAINTER1.$Cz")), as_string(image));  // the 37th candidate
    // With every candidate taken the file is refused, and the peer told so.
    EXPECT_EQ(outcome.stored, 1);
    EXPECT_NE(outcome.failure, "");
    EXPECT_TRUE(logged("невозможно создать файл!"_cp866));
    EXPECT_EQ(read_file(disk.tree.path("painter1.$c")), "old");
}

TEST_F(Receive, ANameTakenWhileTheFileIsWrittenMovesItToTheNextName) {
    // Another program takes the chosen name (then the next, in another
    // letter case) while the file is being stored, just before its renaming.
    struct Taker : sim::StepCheck {
        TempTree* tree;
        int takes = 0;
        int before(host::FileStep step, const std::string&) override {
            if (step == host::FileStep::sync && takes < 2) {
                tree->file(takes++ == 0 ? "GAME____.$C" : "game____.$c0", "theirs");
            }
            return 0;
        }
    } taker;
    taker.tree = &disk.tree;
    disk.steps.set_check(&taker);
    Bytes image = sim::make_image("GAME", 'C', data_of_size(700));
    auto outcome = run_batch({image});
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.stored, 1);
    EXPECT_EQ(read_file(disk.tree.path("GAME____.$C")), "theirs");
    EXPECT_EQ(read_file(disk.tree.path("game____.$c0")), "theirs");
    EXPECT_EQ(read_file(disk.tree.path("GAME____.$C1")), as_string(image));
    EXPECT_NE(screen().find(" MS-DOS name: GAME____.$C1   785 ok."), std::string::npos) << sim::utf8(screen());
    disk.steps.set_check(nullptr);
}

TEST_F(Receive, HobetaOffCollisionsUseTheTenthCharacter) {
    session.settings.hobeta = false;
    disk.tree.file("PAINTER1.C", "old");
    run_batch({sim::make_image("PAINTER1", 'C', data_of_size(10))});
    EXPECT_EQ(read_file(disk.tree.path("PAINTER1.C0")), as_string(data_of_size(10)));
}

TEST_F(Receive, ADamagedHeaderEndsTheBatch) {
    Bytes image = sim::make_image("BROKEN", 'C', data_of_size(10));
    // One flipped bit in the low checksum byte makes the header invalid, while the blocks
    // themselves still arrive undamaged.
    image[15] ^= 0x01;
    auto outcome = run_batch({image});
    EXPECT_EQ(outcome.stored, 0);
    EXPECT_TRUE(logged("нет заголовка HOBETA!"_cp866));
    EXPECT_FALSE(disk.tree.has("BROKEN__.$C"));
}

TEST_F(Receive, APeerThatEndsAtOnce) {
    auto outcome = run_batch({});
    EXPECT_TRUE(outcome.ended);
    EXPECT_TRUE(logged(" End receive"));
    // Ending without a file must not leave an empty one behind, so no create may even be tried.
    EXPECT_EQ(disk.faulty.calls(sim::FileCall::create_new), 0u);
}

TEST_F(Receive, AFailedWriteLeavesNoFileAndNoAcknowledgement) {
    struct Case {
        sim::FileCall call;
        const char* what;
    } cases[] = {
        {sim::FileCall::write, "a write that stops half way"},
        {sim::FileCall::close, "a close that fails"},
        {sim::FileCall::create_new, "a create that is refused"},
    };
    for (const Case& c : cases) {
        SimHost host;
        Disk d;
        ImagesSession s(host.link, host.clock, host.console, d.faulty);
        s.rx = Frame{};
        d.faulty.fail_call(c.call, 2);  // the second file
        Bytes first = sim::make_image("FIRST", 'C', data_of_size(600));
        Bytes second = sim::make_image("SECOND", 'C', data_of_size(900));
        sim::SendOutcome outcome = run_batch(s, host, {first, second});
        EXPECT_EQ(outcome.stored, 1) << c.what;
        EXPECT_NE(outcome.failure, "") << c.what;
        EXPECT_EQ(read_file(d.tree.path("FIRST___.$C")), as_string(first)) << c.what;
        EXPECT_FALSE(d.tree.has("SECOND__.$C")) << c.what;
        EXPECT_NE(host.console.output().find("невозможно создать файл!"_cp866), std::string::npos) << c.what;
        // The peer hears CAN where the three ACKs would have been.
        EXPECT_NE(outcome.failure.find("[18]"), std::string::npos) << c.what << ": " << outcome.failure;
    }
}

TEST_F(Receive, AFileThatCannotBeMadeSaysWhyOnStderr) {
    struct Case {
        const char* what;
        std::uint64_t room;  // bytes the disk takes
        bool names_taken;    // every name the file may take is taken
        const char* line;
    } cases[] = {
        {"a full disk", 100, false, "tov: cannot create C:\\HELLO___.$C: No space left on device\n"},
        {"every name taken", UINT64_MAX, true, "tov: cannot create C:\\HELLO___.$Cz: File exists\n"},
    };
    for (const Case& c : cases) {
        SimHost host;
        Disk d;
        ImagesSession s(host.link, host.clock, host.console, d.faulty);
        s.rx = Frame{};
        if (c.room != UINT64_MAX) d.faulty.set_disk_room(c.room);
        if (c.names_taken) {
            d.tree.file("HELLO___.$C", "old");
            for (char k : std::string("0123456789abcdefghijklmnopqrstuvwxyz")) d.tree.file(std::string("HELLO___.$C") + k, "old");
        }
        testing::internal::CaptureStderr();
        sim::SendOutcome outcome = run_batch(s, host, {sim::make_image("HELLO", 'C', data_of_size(600))});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.what;
        EXPECT_EQ(outcome.stored, 0) << c.what;
        // The log says what it always said.
        EXPECT_NE(host.console.output().find("невозможно создать файл!"_cp866), std::string::npos) << c.what;
    }
}

TEST_F(Receive, TheFileIsOnDiskBeforeTheFirstAck) {
    Bytes image = sim::make_image("SAFE", 'C', data_of_size(512));
    std::string on_disk_at_ack = "(no ack)";
    sim.cable.run([&](sim::Peer& peer) {
        peer.send(Bytes{ESC, 'd', 1, 1, 1});
        Bytes f;
        do f = peer.expect_frame(); while (f == Bytes{SYN});
        for (std::uint8_t k = 1; k <= 3; ++k) {
            Bytes data(image.begin() + (k - 1) * 256, k < 3 ? image.begin() + k * 256 : image.end());
            data.resize(256, 0);
            peer.send(sim::block_frame(k, data.data()));
            peer.expect_code(ACK);
        }
        peer.send_code(EOT);
        peer.expect_code(ACK);
        on_disk_at_ack = read_file(disk.tree.path("SAFE____.$C"));
    });
    ASSERT_TRUE(receive_frame(session));
    receive_files(session);
    EXPECT_EQ(on_disk_at_ack, as_string(image));
}

TEST_F(Receive, ARepeatedBlockIsTakenOnce) {
    Bytes image = sim::make_image("TWICE", 'C', data_of_size(300));
    sim.cable.run([&](sim::Peer& peer) {
        peer.send(Bytes{ESC, 'd', 1, 1, 1});
        Bytes f;
        do f = peer.expect_frame(); while (f == Bytes{SYN});
        Bytes b1(image.begin(), image.begin() + 256);
        Bytes b2(image.begin() + 256, image.end());
        b2.resize(256, 0);
        peer.send(sim::block_frame(1, b1.data()));
        peer.expect_code(ACK);
        peer.send(sim::block_frame(1, b1.data()));  // block 1 again, as if the ACK was lost
        peer.expect_code(ACK);
        peer.send(sim::block_frame(2, b2.data()));
        peer.expect_code(ACK);
        Bytes damaged = sim::block_frame(3, b2.data());
        damaged[100] ^= 0x10;  // a damaged block: asked for again
        peer.send(damaged);
        peer.expect_code(NAK);
        Bytes last(image.begin() + 512, image.end());
        last.resize(256, 0);
        peer.send(sim::block_frame(3, last.data()));
        peer.expect_code(ACK);
        peer.send_code(EOT);
        for (int i = 0; i < 3; ++i) peer.expect_code(ACK);
    });
    ASSERT_TRUE(receive_frame(session));
    receive_files(session);
    sim.cable.close();
    EXPECT_EQ(sim.cable.script_error(), "");
    EXPECT_EQ(read_file(disk.tree.path("TWICE___.$C")), as_string(image));
}

// On a drive that is a disk image every file is kept whole, header and all,
// whatever HOBETA says, and the console shows the name the listing will show.
TEST_F(Receive, AnImageDriveKeepsEveryFileWholeUnderItsListedName) {
    session.settings.hobeta = false;
    ASSERT_EQ(disk.files.map_image('D', disk.tree.path("disk.scl")), "");
    disk.files.select_drive(3);
    Bytes game = sim::make_image("GAME", 'B', data_of_size(700, 7));
    Bytes twin = sim::make_image("GAME", 'B', data_of_size(10, 9));
    auto outcome = run_batch({game, twin});
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.stored, 2);
    EXPECT_NE(screen().find("\nfile: GAME    <B>   3  MS-DOS name: GAME.$B        785 ok."), std::string::npos)
        << sim::utf8(screen());
    EXPECT_NE(screen().find(" MS-DOS name: GAME___0.$B    273 ok."), std::string::npos) << sim::utf8(screen());
    auto read_back = [&](const char* name) {
        int h = disk.files.open_read(name);
        if (h < 0) return std::string("<no file>");
        std::string data(static_cast<std::size_t>(disk.files.length(h)), '\0');
        disk.files.read(h, reinterpret_cast<std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()));
        disk.files.close(h);
        return data;
    };
    EXPECT_EQ(read_back("GAME.$B"), as_string(game));
    EXPECT_EQ(read_back("GAME___0.$B").substr(17), as_string(twin).substr(17));
    EXPECT_FALSE(disk.tree.has("GAME____.B"));
}

// An .scl of the given files' sectors, every file named by its number, each sector filled with it.
std::string scl_of(const std::vector<unsigned>& sectors) {
    // Layout: the signature, a count byte, then 14 bytes for each file (8 of name, the type, 4
    // zeros, the sector count), then the sectors in the same order, and last the sum of everything
    // before it. The count and the sector numbers must fit in one byte.
    std::string out = "SINCLAIR";
    out += static_cast<char>(sectors.size());
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        std::string name = (std::to_string(i) + "        ").substr(0, 8);
        out += name + "C" + std::string(4, '\0') + static_cast<char>(sectors[i]);
    }
    for (std::size_t i = 0; i < sectors.size(); ++i) out += std::string(sectors[i] * 256, static_cast<char>(i));
    unsigned sum = 0;
    // The cast keeps bytes from 0x80 up positive. The total is written below as four bytes, lowest
    // first.
    for (char c : out) sum += static_cast<unsigned char>(c);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(sum >> (8 * i));
    return out;
}

// What a test's check does at one step of writing a new image: fail it, or
// have another program rewrite the image just before it.
struct AtStep : sim::StepCheck {
    host::FileStep step = host::FileStep::write;
    int error = 0;
    std::string rewrite;  // the image's path, rewritten by another program with `bytes`
    std::string bytes;
    int before(host::FileStep at, const std::string&) override {
        if (at != step) return 0;
        if (!rewrite.empty()) {
            std::FILE* f = std::fopen(rewrite.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return error;
    }
};

// A file that an image cannot take is refused as on a full disk: the
// system's note in the log, the image as it was, and one line on stderr
// that says why, as a directory drive gives.
TEST_F(Receive, AFileThatAnImageCannotTakeIsRefusedLikeAFullDiskWithItsReason) {
    std::string hello = read_file(fixture_dir("trd") + "/hello.trd");
    std::string nearly_full = hello;
    nearly_full[0x8E5] = 1, nearly_full[0x8E6] = 0;  // one free sector
    std::string bad_sum = scl_of({1});
    bad_sum[9 + 14] ^= 1;
    struct Case {
        const char* image;
        std::string content;
        unsigned sectors;       // of the file sent
        host::FileStep step;    // where the hook acts
        int error;              // what it makes the step fail with
        bool rewrite;           // or: another program rewrites the image there, each time
        const char* why;        // the stderr line's reason
        bool read_only = false; // the image's file may be written by nobody
    };
    const Case cases[] = {
        {"full.trd", nearly_full, 3, host::FileStep::write, 0, false, "full.trd: it needs 3 sectors, 1 are free"},
        {"files.scl", scl_of(std::vector<unsigned>(128, 1)), 1, host::FileStep::write, 0, false,
         "files.scl: the archive holds 128 files, a disk 128"},
        {"sectors.scl", scl_of({255, 255, 255, 255, 255, 255, 255, 255, 255, 249}), 1, host::FileStep::write, 0, false,
         "sectors.scl: it needs 1 sectors, 0 are free in the archive"},
        {"sum.scl", bad_sum, 1, host::FileStep::write, 0, false,
         "sum.scl: the archive's sum does not match its bytes: it may be damaged"},
        {"disk.trd", hello, 1, host::FileStep::write, ENOSPC, false,
         "disk.trd: its change cannot be written: No space left on device"},
        {"disk.scl", scl_of({1}), 1, host::FileStep::write, ENOSPC, false,
         "disk.scl: its new image cannot be written: No space left on device"},
        {"append.scl", scl_of({1}), 1, host::FileStep::rename, EPERM, false,
         "append.scl: its new image cannot take its name: Operation not permitted"},
        // Just before the catalogue is written, the last moment at which another program's change is seen.
        {"busy.trd", hello, 1, host::FileStep::sync_directory, 0, true,
         "busy.trd: another program changed it three times while tov changed it"},
        {"locked.trd", hello, 1, host::FileStep::write, 0, false, "locked.trd: nobody may write it", true},
    };
    const std::string refused = "невозможно создать файл!"_cp866;
    std::size_t refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        disk.tree.file(c.image, c.content);
        if (c.read_only) ::chmod(disk.tree.path(c.image).c_str(), 0444);
        ASSERT_EQ(disk.files.map_image('D', disk.tree.path(c.image)), "");
        disk.files.select_drive(3);
        AtStep hook;
        hook.step = c.step;
        hook.error = c.error;
        if (c.rewrite) hook.rewrite = disk.tree.path(c.image), hook.bytes = c.content;
        disk.steps.set_check(&hook);
        testing::internal::CaptureStderr();
        auto outcome = run_batch({sim::make_image("BIG", 'C', data_of_size(c.sectors * 256 - 100))});
        std::string err = testing::internal::GetCapturedStderr();
        disk.steps.set_check(nullptr);
        EXPECT_EQ(err, std::string("tov: cannot create D:\\BIG_____.$C: ") + c.why + "\n");
        EXPECT_EQ(outcome.stored, 0);
        EXPECT_NE(outcome.failure, "");
        const std::string& out = sim.console.output();
        std::size_t seen = 0;
        for (std::size_t at = out.find(refused); at != std::string::npos; at = out.find(refused, at + 1)) ++seen;
        EXPECT_EQ(seen, ++refusals) << "the system's note, once for each";
        EXPECT_EQ(read_file(disk.tree.path(c.image)), c.content);
    }
}

}  // namespace
}  // namespace tov::test
