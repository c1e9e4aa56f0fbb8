// TR-DOS calls of the program served from .trd images: sectors read into
// memory, sectors written to a disk that the project's image reader then
// reads, the errors, and the disk images that can serve.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/pure/trdos_image.h"
#include "support/file_size_limit.h"
#include "zx/machine.h"
#include "zx/trdos_trap.h"
#include "zx_fixture.h"

namespace tov::zx {
namespace {

const std::string FIXTURES = TOV_SOURCE_DIR "/tests/fixtures/trd/";

// The image functions and comparisons below work on unsigned bytes, while fixtures and files read
// back arrive as std::string.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A file that cannot be opened comes back as "", without a test failure here; the first test's
// size check is what tells a missing hello.trd from a bad one.
std::string fixture(const std::string& name) {
    std::FILE* f = std::fopen((FIXTURES + name).c_str(), "rb");
    std::string out;
    if (f == nullptr) return out;
    char buffer[65536];
    // Appends exactly the n bytes read, so the zero bytes that fill much of a disk image are kept;
    // a read of 0 ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
    return out;
}

// Calls TR-DOS with these registers and keeps AF, BC, DE and HL as they
// came back at 0x9000 (AF first, each low byte first).
std::string call(const std::string& registers) {
    // The registers text is pasted in as assembly before the last call, so it may hold calls of
    // its own, such as one that selects a drive first. The stack starts at 0x6000 and grows down,
    // away from the program loaded there. BC, DE and HL are stored before AF because AF can only
    // reach memory through HL here, which destroys HL. Interrupts stay off so that the halt is
    // final and run_to_halt sees it.
    return "        di\n        ld sp,0x6000\n" + registers + R"(
        call 0x3d13
        ld (0x9002),bc
        ld (0x9004),de
        ld (0x9006),hl
        push af
        pop hl
        ld (0x9000),hl
        halt)";
}

// The shift binds tighter than the OR, so this is low | (high << 8); the cast makes the second
// address wrap from 0xFFFF to 0.
std::uint16_t word_at(const Machine& m, std::uint16_t address) {
    return static_cast<std::uint16_t>(m.peek(address) | m.peek(static_cast<std::uint16_t>(address + 1)) << 8);
}

// The call takes the function in C (5 reads), the sector count in B, the track in D, the sector in
// E and the buffer in HL.
TEST(ZxTrdos, ReadsSectorsOnAcrossATrackAndLeavesTheRegisters) {
    test::TempTree tree("tov-zx-trdos");
    const std::string image = fixture("hello.trd");
    ASSERT_EQ(image.size(), host::TRD_DISK_SIZE);
    tree.file("a.trd", image);
    TrdosTrap trap;
    ASSERT_EQ(trap.open(tree.path("a.trd")), "");
    Machine machine;
    machine.set_trap(&trap);
    // A value that is neither 0 nor an error expected here, so that the 0 found afterwards proves
    // the call stored it.
    machine.poke(TRDOS_ERROR_VARIABLE, 0x77);
    // Track 0 sector 15, then track 1 sector 0 (the other side: no step).
    zxtest::load(machine, call("ld c,5\nld b,2\nld de,0x000f\nld hl,0x8000"));
    zxtest::run_to_halt(machine);
    // Track t, sector s lies at (t * 16 + s) * 256 in the image: the read starts at 15 * 256 =
    // 3840 and its second sector at 4096, where track 1 begins, so one run of 512 bytes covers
    // both.
    for (std::size_t i = 0; i < 512; ++i)
        ASSERT_EQ(machine.peek(static_cast<std::uint16_t>(0x8000 + i)), static_cast<std::uint8_t>(image[15 * 256 + i])) << i;
    EXPECT_EQ(machine.peek(0x8200), 0) << "nothing past the sectors";
    EXPECT_EQ(machine.peek(TRDOS_ERROR_VARIABLE), 0) << "no error";
    // B = 2 and C = 5, as loaded before the call; DE and HL likewise still hold the first sector
    // and the buffer's start, not the place where the read ended.
    EXPECT_EQ(word_at(machine, 0x9002), 0x0205);
    EXPECT_EQ(word_at(machine, 0x9004), 0x000F);
    EXPECT_EQ(word_at(machine, 0x9006), 0x8000);
    // The call, the wait for sector 15, then both sectors as they pass.
    EXPECT_GE(machine.t_states(), CALL_T_STATES + 2 * SECTOR_T_STATES);
    // At worst the sector has just gone by and a whole turn is lost; the 200 T-states leave room
    // for the program's own instructions.
    EXPECT_LT(machine.t_states(), CALL_T_STATES + TURN_T_STATES + 2 * SECTOR_T_STATES + 200);
    EXPECT_EQ(trap.calls(), 1u);
}

// A track read in one call passes under the head in about one turn; read a
// sector a call, each call misses the next sector and waits most of a turn.
TEST(ZxTrdos, ATrackInOneCallCostsOneTurnAndASectorACallATurnASector) {
    test::TempTree tree("tov-zx-trdos");
    tree.file("a.trd", fixture("hello.trd"));
    std::string one = "ld c,5\nld b,16\nld de,0x0a00\nld hl,0x8000", sixteen = "ld de,0x0a00\nld hl,0x8000\n";
    // Sixteen unrolled calls. DE and HL are kept on the stack around each, then inc h moves the
    // buffer on by 256 bytes and inc e selects the next sector; B and C are simply loaded again.
    for (int i = 0; i < 16; ++i) sixteen += "ld c,5\nld b,1\npush de\npush hl\ncall 0x3d13\npop hl\npop de\ninc h\ninc e\n";
    std::uint64_t took[2] = {};
    // Each way of reading gets a new trap and machine, so both start from the same head position
    // and neither count includes the other's time.
    for (int i = 0; i < 2; ++i) {
        TrdosTrap trap;
        ASSERT_EQ(trap.open(tree.path("a.trd")), "");
        Machine machine;
        machine.set_trap(&trap);
        zxtest::load(machine, i == 0 ? call(one) : "        di\n        ld sp,0x6000\n" + sixteen + "halt\n");
        zxtest::run_to_halt(machine, 100'000'000);
        took[i] = trap.t_states();
        for (std::size_t b = 0; b < 16 * 256; ++b)
            ASSERT_EQ(machine.peek(static_cast<std::uint16_t>(0x8000 + b)), trap.image()[10 * 16 * 256 + b]) << b;
    }
    // Two tracks share a head position, one on each side, so track 10 is 10 / 2 = 5 steps from
    // track 0.
    const std::uint64_t seek = 5 * STEP_T_STATES + SETTLE_T_STATES;
    EXPECT_GE(took[0], CALL_T_STATES + seek + TURN_T_STATES);
    // Up to one turn waiting for sector 0 to come round, then one turn for the sixteen sectors.
    EXPECT_LE(took[0], CALL_T_STATES + seek + 2 * TURN_T_STATES + 100);
    // Only the fifteen calls after the first are sure to have just missed their sector, so the
    // bound leaves the first one out.
    EXPECT_GE(took[1], 15 * TURN_T_STATES);
}

TEST(ZxTrdos, WrittenSectorsMakeTheDiskThatTheImageReaderReads) {
    // The disk the project's own code makes when it adds pixfx to hello's
    // disk; the Z80 writes the sectors that differ, one call each.
    test::TempTree tree("tov-zx-trdos");
    const std::string original = fixture("hello.trd");
    const std::string hobeta = fixture("pixfx.$C");
    std::vector<std::uint8_t> expected = bytes_of(original);
    host::TrdosDisk disk;
    ASSERT_EQ(host::read_image(host::ImageFormat::trd, expected.data(), expected.size(), disk), "");
    std::size_t index = 0;
    // Changes expected in place and sets index to the new file's place in the catalogue. The count
    // in disk stays that of the disk before the addition, which the count + 1 check at the end
    // relies on.
    ASSERT_EQ(host::add_file(expected, disk, reinterpret_cast<const std::uint8_t*>(hobeta.data()), hobeta.size(), index), "");
    tree.file("a.trd", original);
    TrdosTrap trap;
    ASSERT_EQ(trap.open(tree.path("a.trd")), "");
    Machine machine;
    machine.set_trap(&trap);
    // Function 1 with A = 0 selects drive A before the first write.
    std::string source = "        di\n        ld sp,0x6000\n        xor a\n        ld c,1\n        call 0x3d13\n";
    std::vector<std::size_t> changed;
    for (std::size_t s = 0; s * 256 < expected.size(); ++s)
        if (std::string(expected.begin() + static_cast<std::ptrdiff_t>(s * 256), expected.begin() + static_cast<std::ptrdiff_t>(s * 256 + 256)) !=
            original.substr(s * 256, 256))
            changed.push_back(s);
    ASSERT_GE(changed.size(), 3u) << "the catalogue, the system sector and the file's sectors";
    for (std::size_t i = 0; i < changed.size(); ++i) {
        // The linear sector number splits into track and sector: 25 gives D = 25 / 16 = 1 and E =
        // 25 % 16 = 9. Every changed sector has its own 256-byte buffer from 0x8000 up, so at most
        // 128 of them fit below the top of memory.
        const std::size_t s = changed[i];
        const unsigned buffer = 0x8000 + static_cast<unsigned>(i) * 256;
        source += "        ld c,6\n        ld b,1\n        ld d," + std::to_string(s / 16) + "\n        ld e," +
                  std::to_string(s % 16) + "\n        ld hl," + std::to_string(buffer) + "\n        call 0x3d13\n";
    }
    source += "        halt\n";
    zxtest::load(machine, source);
    // The program holds only the calls; the sectors' contents are put straight into its buffers,
    // in the same order as the calls were generated.
    for (std::size_t i = 0; i < changed.size(); ++i)
        for (std::size_t b = 0; b < 256; ++b)
            machine.poke(static_cast<std::uint16_t>(0x8000 + i * 256 + b), expected[changed[i] * 256 + b]);
    zxtest::run_to_halt(machine, 100'000'000);
    ASSERT_EQ(trap.save(), "");
    const std::vector<std::uint8_t> saved = bytes_of(tree.read("a.trd"));
    // Compared as a bool so that a mismatch does not print two whole disk images.
    EXPECT_TRUE(saved == expected);
    host::TrdosDisk read_back;
    ASSERT_EQ(host::read_image(host::ImageFormat::trd, saved.data(), saved.size(), read_back), "");
    ASSERT_EQ(read_back.count, disk.count + 1);
    EXPECT_EQ(std::string(read_back.files[index].name.begin(), read_back.files[index].name.end()), "pixfx   ");
}

TEST(ZxTrdos, FailedCallsLeaveTheErrorInTheVariableAndDoWhatCameBefore) {
    struct {
        const char* title;
        bool disk;
        std::string registers;
        std::uint8_t error;
        std::uint8_t first_sector;  // what the buffer's first byte holds after
    } cases[] = {
        {"drive B has no disk", true, "ld a,1\nld c,1\ncall 0x3d13\nld c,5\nld b,1\nld de,0\nld hl,0x8000", TRDOS_NOT_READY, 0},
        {"drive B holds its own disk", true, "ld a,1\nld c,1\ncall 0x3d13\nld c,5\nld b,1\nld de,0x9f0f\nld hl,0x8000", 0, 0xB5},
        {"no disk in drive A", false, "ld c,5\nld b,1\nld de,0\nld hl,0x8000", TRDOS_NOT_READY, 0},
        {"a write-protected disk", true, "ld c,6\nld b,1\nld de,0x9f0f\nld hl,0x8000", TRDOS_WRITE_PROTECTED, 0},
        {"a sector that cannot be read, after one that can", true, "ld c,5\nld b,2\nld de,0x9f0e\nld hl,0x8000",
         TRDOS_NOT_FOUND, 0xA4},
        {"sector 16 of a track", true, "ld c,5\nld b,1\nld de,0x0010\nld hl,0x8000", TRDOS_NOT_FOUND, 0},
        {"the second sector past the disk's end", true, "ld c,5\nld b,2\nld de,0x9f0f\nld hl,0x8000", TRDOS_NOT_FOUND, 0xA5},
        {"an unknown function", true, "ld c,7", TRDOS_BAD_FUNCTION, 0},
        {"drive E", true, "ld a,4\nld c,1", TRDOS_BAD_FUNCTION, 0},
    };
    // The fields of a case also choose its setup: the write-protected error protects drive A, a
    // first byte of 0xA4 spoils A's last sector, and "own disk" in the title puts b.trd in drive
    // B. A new or reworded case has to keep to these.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        test::TempTree tree("tov-zx-trdos");
        // A disk whose last two sectors hold 0xA4s and 0xA5s; drive B's, 0xB5s.
        std::vector<std::uint8_t> image = host::empty_image(host::ImageFormat::trd, "errors");
        // At full size the last two sectors are 2558 and 2559, which the cases address as track
        // 0x9F (159), sectors 14 and 15.
        image.resize(host::TRD_DISK_SIZE);
        std::fill(image.end() - 512, image.end() - 256, 0xA4);
        std::fill(image.end() - 256, image.end(), 0xA5);
        tree.file("a.trd", std::string(image.begin(), image.end()));
        std::fill(image.end() - 256, image.end(), 0xB5);
        tree.file("b.trd", std::string(image.begin(), image.end()));
        TrdosTrap trap;
        if (c.disk) {
            ASSERT_EQ(trap.open(tree.path("a.trd")), "");
            if (c.error == TRDOS_WRITE_PROTECTED) trap.protect(0);
            // Sector 160 * 16 - 1 = 2559 is the second of the two that this case reads, so the
            // first still reaches the buffer before the call fails.
            if (c.first_sector == 0xA4) trap.spoil(0, 160 * 16 - 1);
        }
        if (std::string(c.title).find("own disk") != std::string::npos) {
            ASSERT_EQ(trap.open(tree.path("b.trd"), 1), "");
        }
        Machine machine;
        machine.set_trap(&trap);
        machine.poke(TRDOS_ERROR_VARIABLE, 0x77);
        zxtest::load(machine, call(c.registers));
        zxtest::run_to_halt(machine, 100'000'000);
        EXPECT_EQ(machine.peek(TRDOS_ERROR_VARIABLE), c.error);
        EXPECT_EQ(machine.peek(0x8000), c.first_sector);
        EXPECT_EQ(trap.save(), "");
        // The buffer at 0x8000 is zero in the write case, so a write that got past the protection
        // would show here as zeros in place of the 0xA5s.
        EXPECT_EQ(tree.read("a.trd").substr(host::TRD_DISK_SIZE - 256), std::string(256, '\xA5')) << "A unchanged";
    }
}

TEST(ZxTrdos, OpensAFixtureAMissingDiskAsEmptyAndRefusesOtherFiles) {
    test::TempTree tree("tov-zx-trdos");
    tree.file("hello.trd", fixture("hello.trd"));
    tree.file("junk.trd", std::string(4096, 'x'));
    TrdosTrap fixture_disk, missing, junk;
    EXPECT_EQ(fixture_disk.open(tree.path("hello.trd")), "");
    EXPECT_EQ(fixture_disk.save(), "") << "unchanged, not written";
    EXPECT_EQ(tree.read("hello.trd"), fixture("hello.trd"));
    // A path with no file opens without an error, and save() then creates the file although no
    // program wrote to the disk.
    EXPECT_EQ(missing.open(tree.path("new.trd")), "");
    ASSERT_EQ(missing.save(), "");
    const std::vector<std::uint8_t> made = bytes_of(tree.read("new.trd"));
    host::TrdosDisk disk;
    EXPECT_EQ(host::read_image(host::ImageFormat::trd, made.data(), made.size(), disk), "");
    EXPECT_EQ(disk.count, 0u);
    // 160 tracks of 16 sectors make 2560; track 0 is not free for files, which leaves 2560 - 16 =
    // 2544.
    EXPECT_EQ(disk.free_sectors, 2544u);
    EXPECT_NE(junk.open(tree.path("junk.trd")), "");
}

// A disk whose writing fails (a file size limit, as a full disk) keeps its
// old image and leaves no temporary file; the next save writes it.
TEST(ZxTrdos, AFailedSaveLeavesTheOldImageAndNoTemporaryFile) {
    test::TempTree tree("tov-zx-trdos");
    const std::string original = fixture("hello.trd");
    tree.file("a.trd", original);
    TrdosTrap trap;
    ASSERT_EQ(trap.open(tree.path("a.trd")), "");
    Machine machine;
    machine.set_trap(&trap);
    for (std::uint16_t i = 0; i < 256; ++i) machine.poke(static_cast<std::uint16_t>(0x8000 + i), 0xEE);
    // Function 6 writes the buffer to track 1, sector 0, which is byte 16 * 256 = 4096 of the
    // image. Only the trap's copy changes until save().
    zxtest::load(machine, call("ld c,6\nld b,1\nld de,0x0100\nld hl,0x8000"));
    zxtest::run_to_halt(machine, 100'000'000);
    ASSERT_EQ(machine.peek(TRDOS_ERROR_VARIABLE), 0) << "written";

    {
        // Less than the 655360 bytes of a full image, so the save fails part of the way through.
        // The block ends the limit's life before the second save, which needs to write the whole
        // file.
        test::FileSizeLimit limit(100000);
        ASSERT_TRUE(limit.set());
        EXPECT_NE(trap.save(), "");
    }
    EXPECT_EQ(tree.read("a.trd"), original);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tree.root()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.trd"});

    // The failed save must not have marked the disk as saved, or this one would have nothing to
    // write and the sector of 0xEEs would be lost.
    ASSERT_EQ(trap.save(), "");
    EXPECT_EQ(tree.read("a.trd").substr(16 * 256, 256), std::string(256, '\xEE'));
}

}  // namespace
}  // namespace tov::zx
