/*
 * Checks how TR-DOS disk images, .trd and .scl, are read, filled and emptied as byte vectors in
 * memory. A change takes two steps: read_image() describes the bytes in a TrdosDisk, then
 * add_file() or erase_file() edits the bytes by that description. After a successful change the
 * image is read again before the next one, because the description must match the bytes. hobeta()
 * builds the files to add and raw_trd() reads a catalogue by itself, so a mistake in the tested
 * code is not repeated in the check. Real images and the scl2trd program serve as outside
 * evidence.
 */
#include "host/pure/trdos_image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace tov::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stream buffer iterators take the bytes as they are, whitespace included. A file that cannot be
// opened gives an empty vector and no error, so a missing fixture shows up as a wrong size or a
// refused image.
Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(TOV_SOURCE_DIR) + "/tests/fixtures/trd/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes exactly n bytes; catalogue names are padded with blanks and have no NUL to stop at.
std::string text(const std::uint8_t* bytes, std::size_t n) { return std::string(bytes, bytes + n); }

// A Hobeta image made here from the format's facts, not by the code under test.
Bytes hobeta(const std::string& name, char type, std::uint16_t start, std::uint16_t length, std::uint8_t sectors,
             std::uint8_t fill) {
    // A 17-byte header, then whole sectors of 256 bytes. The vector starts zeroed, and byte 13 is
    // left that way.
    Bytes b(17 + sectors * 256u);
    // Names shorter than eight characters are filled up with blanks, longer ones are cut.
    std::string padded = (name + "        ").substr(0, 8);
    std::memcpy(b.data(), padded.data(), 8);
    b[8] = static_cast<std::uint8_t>(type);
    auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    auto hi = [](unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); };
    b[9] = lo(start), b[10] = hi(start), b[11] = lo(length), b[12] = hi(length);
    // The sector count is given separately from the length and need not agree with it; several
    // tests use a length of 0 with many sectors.
    b[14] = sectors;
    unsigned sum = 0;
    for (int i = 0; i < 15; ++i) sum += b[i];
    // The checksum adds 257 times each of the 15 bytes before it plus the byte's index. The
    // indices 0 to 14 add up to 105, which is why that appears as a constant. The cast keeps the
    // low 16 bits.
    std::uint16_t check = static_cast<std::uint16_t>(sum * 257 + 105);
    b[15] = lo(check), b[16] = hi(check);
    // The step 13 is odd, so the 256 bytes of a sector all differ, and data copied from a wrong
    // offset does not compare equal.
    for (std::size_t i = 17; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i * 13);
    return b;
}

// An independent reading of a .trd's catalogue, from its raw bytes.
struct RawEntry {
    // All eight bytes, with the padding blanks.
    std::string name;
    char type;
    unsigned start, length, sectors, first;  // first: logical sector
};
// The system sector's values stand beside the entries, so a test can see whether both were changed
// together.
struct RawTrd {
    std::vector<RawEntry> entries;
    unsigned first_free, free_sectors, files, deleted;
};
// Entries are 16 bytes each, 128 at most, and a first byte of 0 ends the catalogue. Deleted
// entries begin with 0x01 and are still included. Start and length are stored low byte first.
RawTrd raw_trd(const Bytes& b) {
    RawTrd t{};
    for (unsigned i = 0; i < 128 && b[i * 16] != 0; ++i) {
        const std::uint8_t* e = &b[i * 16];
        t.entries.push_back({text(e, 8), static_cast<char>(e[8]), e[9] + e[10] * 256u, e[11] + e[12] * 256u, e[13],
                             e[15] * 16u + e[14]});
    }
    // Position is track times 16 plus sector, with both sides counted in one row of tracks:
    // hello.trd has track 3, sector 10, so 3 * 16 + 10 = 58.
    t.first_free = b[0x8E2] * 16u + b[0x8E1];
    t.free_sectors = b[0x8E5] + b[0x8E6] * 256u;
    t.files = b[0x8E4];
    t.deleted = b[0x8F4];
    return t;
}

// Gives the names in catalogue order. A deleted entry keeps its place as an empty string, so an
// index into this list is also an index for erase_file().
std::vector<std::string> names_of(const TrdosDisk& disk) {
    ListedNames names;
    listed_names(disk, names);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < disk.count; ++i) out.push_back(names[i].data());
    return out;
}

// The five real images and the Hobeta files of their code files, made by another program.
struct RealImage {
    const char* image;
    const char* hobeta;
    std::vector<std::string> names;
    std::vector<unsigned> lengths, sectors;
};
// Sector counts come from the catalogue and not from the lengths: boot in hello.trd has 180 bytes
// but holds 40 sectors. With the 16 sectors of the catalogue track, hello.trd uses 16 + 1 + 40 + 1
// = 58 sectors, the number that later tests count from.
const std::vector<RealImage> REAL = {
    {"hello.trd", "hello.$C", {"hello.$B", "boot.$B", "hello.$C"}, {79, 180, 24}, {1, 40, 1}},
    {"pixfx.trd", "pixfx.$C", {"pixfx.$B", "boot.$B", "pixfx.$C"}, {79, 6912, 271}, {1, 27, 2}},
    {"draw_img.trd", "draw_img.$C", {"draw_img.$B", "boot.$B", "draw_img.$C"}, {82, 6912, 2498}, {1, 27, 10}},
    {"fire.trd", "fire.$C", {"fire.$B", "boot.$B", "fire.$C"}, {78, 6912, 7936}, {1, 27, 31}},
    {"cc2020in.trd", "cc2020in.$C", {"cc2020in.$B", "boot.$B", "cc2020in.$C"}, {82, 6912, 24289}, {1, 27, 95}},
};

TEST(TrdosImage, RealImagesListTheirFilesAndGiveTheRealHobetaImages) {
    for (const RealImage& real : REAL) {
        SCOPED_TRACE(real.image);
        Bytes image = fixture(real.image);
        ASSERT_EQ(image.size(), TRD_DISK_SIZE);
        TrdosDisk disk;
        ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
        EXPECT_EQ(names_of(disk), real.names);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(disk.files[i].length, real.lengths[i]);
            EXPECT_EQ(disk.files[i].sectors, real.sectors[i]);
        }
        const TrdosFile& code = disk.files[2];
        // The generated header joined to the image's own sectors must equal the complete Hobeta
        // file. This checks the header fields, the checksum and the file's byte offset in one
        // comparison.
        Bytes made(17);
        hobeta_header(code, made.data());
        made.insert(made.end(), image.begin() + code.offset, image.begin() + code.offset + code.sectors * 256);
        EXPECT_EQ(made, fixture(real.hobeta));
    }
}

// A full disk has 80 tracks on two sides with 16 sectors of 256 bytes, 655,360 bytes in all. The
// first 16 of its 2,560 sectors are the catalogue track, which leaves 2,544 free from sector 16
// on.
TEST(TrdosImage, EmptyImagesAreWhatAFormattedDiskAndAnEmptyArchiveHold) {
    Bytes trd = empty_image(ImageFormat::trd, "newdisk");
    ASSERT_EQ(trd.size(), 655360u);
    RawTrd raw = raw_trd(trd);
    EXPECT_TRUE(raw.entries.empty());
    EXPECT_EQ(raw.first_free, 16u);
    EXPECT_EQ(raw.free_sectors, 2544u);
    EXPECT_EQ(trd[0x8E3], 0x16);
    EXPECT_EQ(trd[0x8E7], 0x10);
    EXPECT_EQ(text(&trd[0x8F5], 8), "newdisk ");
    TrdosDisk disk;
    EXPECT_EQ(read_image(ImageFormat::trd, trd.data(), trd.size(), disk), "");

    // An .scl has no place for a disk label, so the name passed here must leave no trace.
    Bytes scl = empty_image(ImageFormat::scl, "ignored");
    // The sum covers the signature and the zero count byte. It is 597, or 0x0255, so the low byte
    // 0x55 comes first, then 0x02, and the two high bytes are 0.
    unsigned sum = 0;
    for (char c : std::string("SINCLAIR")) sum += static_cast<std::uint8_t>(c);
    Bytes expected = {'S', 'I', 'N', 'C', 'L', 'A', 'I', 'R', 0, static_cast<std::uint8_t>(sum & 0xFF),
                      static_cast<std::uint8_t>(sum >> 8), 0, 0};
    EXPECT_EQ(scl, expected);
    EXPECT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    EXPECT_EQ(disk.count, 0u);
}

TEST(TrdosImage, AFileAddedToATrdGoesAtTheFirstFreeSectorAndTheSystemSectorFollows) {
    Bytes image = fixture("hello.trd");
    TrdosDisk disk;
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    // 600 bytes fill two sectors and part of a third, so the file takes three.
    Bytes added = hobeta("notes", 'T', 0, 600, 3, 7);
    std::size_t index = 0;
    ASSERT_EQ(add_file(image, disk, added.data(), added.size(), index), "");
    EXPECT_EQ(index, 3u);

    RawTrd raw = raw_trd(image);
    ASSERT_EQ(raw.entries.size(), 4u);
    const RawEntry& e = raw.entries[3];
    EXPECT_EQ(e.name, "notes   ");
    EXPECT_EQ(e.type, 'T');
    EXPECT_EQ(e.length, 600u);
    EXPECT_EQ(e.sectors, 3u);
    EXPECT_EQ(e.first, 58u);  // hello.trd's first free sector: track 3, sector 10
    EXPECT_EQ(raw.first_free, 61u);
    EXPECT_EQ(raw.free_sectors, 2502u - 3);
    EXPECT_EQ(raw.files, 4u);
    // The sectors are copied without the 17-byte Hobeta header, which exists only in the file
    // handed in.
    EXPECT_TRUE(std::equal(added.begin() + 17, added.end(), image.begin() + 58 * 256));
    // The files that were there keep their bytes.
    Bytes before = fixture("hello.trd");
    EXPECT_TRUE(std::equal(before.begin() + 16 * 256, before.begin() + 58 * 256, image.begin() + 16 * 256));

    // The same name and type again takes '0' as its eighth byte.
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    ASSERT_EQ(add_file(image, disk, added.data(), added.size(), index), "");
    EXPECT_EQ(raw_trd(image).entries[4].name, "notes  0");
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    EXPECT_EQ(names_of(disk).back(), "notes__0.$T");

    // draw_img.trd gives its first free sector as track 2, sector 22: sector 54.
    Bytes draw = fixture("draw_img.trd");
    // A sector number of 16 or more is accepted on reading, as 2 * 16 + 22 = 54. After the file is
    // added the position is written in the regular form, 55 = 3 * 16 + 7.
    ASSERT_EQ(read_image(ImageFormat::trd, draw.data(), draw.size(), disk), "");
    Bytes one = hobeta("one", 'C', 0, 1, 1, 5);
    ASSERT_EQ(add_file(draw, disk, one.data(), one.size(), index), "");
    EXPECT_EQ(raw_trd(draw).entries[3].first, 54u);
    EXPECT_EQ(draw[0x8E1], 7);  // 55: track 3, sector 7
    EXPECT_EQ(draw[0x8E2], 3);
}

// TR-DOS takes the last entry back and gives its sectors back; any other
// entry is marked deleted and keeps its sectors.
TEST(TrdosImage, ErasingTheLastTrdEntryGivesItsSpaceBack) {
    Bytes image = fixture("hello.trd");
    TrdosDisk disk;
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    // Index 2 is the last entry and its one sector, 57, ends right where the free space begins.
    // Both conditions are needed for the space to come back, as the second half of this test
    // shows.
    ASSERT_EQ(erase_file(image, disk, 2), "");
    EXPECT_EQ(image[2 * 16], 0x00);
    EXPECT_EQ(image[0x8E1], 9);  // hello.C's start: track 3, sector 9
    EXPECT_EQ(image[0x8E2], 3);
    RawTrd raw = raw_trd(image);
    EXPECT_EQ(raw.files, 2u);
    EXPECT_EQ(raw.free_sectors, 2503u);
    EXPECT_EQ(raw.deleted, 0u);
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    EXPECT_EQ(names_of(disk), (std::vector<std::string>{"hello.$B", "boot.$B"}));
    // The next file takes the freed sector.
    Bytes next = hobeta("next", 'C', 0, 256, 1, 4);
    std::size_t index = 0;
    ASSERT_EQ(add_file(image, disk, next.data(), next.size(), index), "");
    EXPECT_EQ(index, 2u);
    // Proof that the space can really be used: the new file has the index and the sector of the
    // erased one.
    EXPECT_EQ(raw_trd(image).entries[2].first, 57u);

    // A last entry whose sectors lie before another file's keeps them: else
    // that file would lie in the free space.
    Bytes swapped = fixture("hello.trd");
    swapped[2 * 16 + 14] = 0, swapped[2 * 16 + 15] = 1;  // hello.C moved to sector 16, before boot
    ASSERT_EQ(read_image(ImageFormat::trd, swapped.data(), swapped.size(), disk), "");
    // The entry is still the last in the catalogue, but the free space does not begin behind its
    // sectors. It is therefore marked 0x01 like any other, and the first free sector and the free
    // count stay as they were.
    ASSERT_EQ(erase_file(swapped, disk, 2), "");
    raw = raw_trd(swapped);
    EXPECT_EQ(swapped[2 * 16], 0x01);
    EXPECT_EQ(raw.deleted, 1u);
    EXPECT_EQ(raw.first_free, 58u);
    EXPECT_EQ(raw.free_sectors, 2502u);
}

// The two formats erase differently. A .trd keeps a marked entry, and the indices of later files
// do not move; an .scl closes the gap, so each later file moves up by one.
TEST(TrdosImage, ErasingMarksATrdEntryAndRemovesAnSclEntry) {
    Bytes image = fixture("hello.trd");
    TrdosDisk disk;
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    ASSERT_EQ(erase_file(image, disk, 0), "");
    RawTrd raw = raw_trd(image);
    EXPECT_EQ(image[0], 0x01);
    EXPECT_EQ(raw.deleted, 1u);
    // This count takes in deleted entries too, so it stays at 3 while the count of deleted ones
    // rises.
    EXPECT_EQ(raw.files, 3u);
    EXPECT_EQ(raw.free_sectors, 2502u);  // the sectors stay used
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    EXPECT_EQ(names_of(disk), (std::vector<std::string>{"", "boot.$B", "hello.$C"}));
    // A deleted entry's name is free again.
    Bytes again = hobeta("hello", 'B', 0, 79, 1, 3);
    std::size_t index = 0;
    ASSERT_EQ(add_file(image, disk, again.data(), again.size(), index), "");
    EXPECT_EQ(raw_trd(image).entries[3].name, "hello   ");

    Bytes scl = empty_image(ImageFormat::scl, "");
    // The third file has no sectors. It checks that an entry without data survives the removal of
    // another file's sectors.
    Bytes a = hobeta("first", 'C', 1, 300, 2, 1), b = hobeta("second", 'B', 2, 10, 1, 2), c = hobeta("third", 'C', 3, 0, 0, 3);
    for (const Bytes* f : {&a, &b, &c}) {
        ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
        ASSERT_EQ(add_file(scl, disk, f->data(), f->size(), index), "");
    }
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    ASSERT_EQ(erase_file(scl, disk, 0), "");
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    EXPECT_EQ(names_of(disk), (std::vector<std::string>{"second.$B", "third.$C"}));
    // Written out by hand: the two headers, the one sector, the sum.
    Bytes expected = {'S', 'I', 'N', 'C', 'L', 'A', 'I', 'R', 2};
    // An .scl entry is the first 13 bytes of the Hobeta header, name, type, start and length,
    // followed by the sector count. The Hobeta checksum is not carried over.
    expected.insert(expected.end(), b.begin(), b.begin() + 13);
    expected.push_back(1);
    expected.insert(expected.end(), c.begin(), c.begin() + 13);
    expected.push_back(0);
    expected.insert(expected.end(), b.begin() + 17, b.end());
    unsigned sum = 0;
    for (std::uint8_t x : expected) sum += x;
    // The sum is stored in four bytes, lowest first, and covers everything before it.
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    EXPECT_EQ(scl, expected);
}

TEST(TrdosImage, ListedNamesDropBlanksMapForbiddenCharactersAndNumberTwins) {
    Bytes scl = empty_image(ImageFormat::scl, "");
    TrdosDisk disk;
    std::size_t index = 0;
    // The files have no sectors, since the names alone matter. An all-blank name lists as "_",
    // blanks and dots inside a name become '_', and so do '.' and '*' as a type. CP866 letters
    // stay as they are.
    for (Bytes f : {hobeta("hello", 'C', 0, 1, 0, 0), hobeta("HELLO", 'C', 0, 1, 0, 0), hobeta("hello", 'C', 0, 1, 0, 0),
                    hobeta("", 'B', 0, 1, 0, 0), hobeta("a b.c", '.', 0, 1, 0, 0), hobeta("\x80\xA0", '*', 0, 1, 0, 0)}) {
        ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
        ASSERT_EQ(add_file(scl, disk, f.data(), f.size(), index), "");
    }
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    // The third "hello" was stored as "hello  0" and lists as such; the
    // second differs only in case and takes the listing's first twin number.
    EXPECT_EQ(names_of(disk), (std::vector<std::string>{"hello.$C", "HELLO.$C0", "hello__0.$C", "_.$B", "a_b_c.$_",
                                                         "\x80\xA0.$_"}));
}

// A refusal gives both a message and an errno value, and it must come before the first byte is
// changed. The comparison with the saved copy covers three refusals at once.
TEST(TrdosImage, FilesThatDoNotFitAreRefusedAndTheImageStaysAsItWas) {
    Bytes image = fixture("hello.trd");
    // Only the counter is lowered; the image still has room behind its files. Reading accepts
    // this, and the counter then limits what may be added.
    image[0x8E5] = 2, image[0x8E6] = 0;  // two free sectors
    TrdosDisk disk;
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    const Bytes before = image;
    std::size_t index = 0;
    Bytes big = hobeta("big", 'C', 0, 768, 3, 0);
    int error = 0;
    EXPECT_NE(add_file(image, disk, big.data(), big.size(), index, &error).find("3 sectors, 2 are free"), std::string::npos);
    EXPECT_EQ(error, ENOSPC);
    // A name that begins with 0x01 would be read back as a deleted entry, so it is refused as
    // invalid.
    Bytes deleted_name = hobeta("\x01oops", 'C', 0, 1, 1, 0);
    EXPECT_NE(add_file(image, disk, deleted_name.data(), deleted_name.size(), index, &error), "");
    EXPECT_EQ(error, EINVAL);
    // One byte is missing from the 17 + 256 that the header promises.
    Bytes short_image = hobeta("short", 'C', 0, 1, 1, 0);
    EXPECT_NE(add_file(image, disk, short_image.data(), short_image.size() - 1, index, &error), "");
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(image, before);

    // The 37th file of one name and type finds no free name.
    Bytes same = empty_image(ImageFormat::scl, "");
    Bytes twin = hobeta("twin", 'C', 0, 0, 0, 0);
    // All 37 of these go in: the first under its plain name and 36 more with a changed eighth
    // byte. The add after the loop is the one refused.
    for (int i = 0; i < 37; ++i) {
        ASSERT_EQ(read_image(ImageFormat::scl, same.data(), same.size(), disk), "") << i;
        ASSERT_EQ(add_file(same, disk, twin.data(), twin.size(), index), "") << i;
    }
    ASSERT_EQ(read_image(ImageFormat::scl, same.data(), same.size(), disk), "");
    EXPECT_EQ(add_file(same, disk, twin.data(), twin.size(), index, &error), "every name for it is taken");
    EXPECT_EQ(error, EEXIST);

    // A catalogue of 128 files takes no more.
    Bytes full = empty_image(ImageFormat::trd, "");
    Bytes tiny = hobeta("f", 'C', 0, 0, 0, 0);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(read_image(ImageFormat::trd, full.data(), full.size(), disk), "") << i;
        // Two letters make 128 different names, so no add runs into the name limit: 27 gives "Bb",
        // since 27 % 26 and 27 / 26 are both 1.
        tiny[0] = static_cast<std::uint8_t>('A' + i % 26), tiny[1] = static_cast<std::uint8_t>('a' + i / 26);
        tiny[15] = tiny[16] = 0;
        unsigned sum = 0;
        // The name was changed in the finished header, so its checksum has to be made again, by
        // the same rule as in hobeta().
        for (int k = 0; k < 15; ++k) sum += tiny[k];
        tiny[15] = static_cast<std::uint8_t>((sum * 257 + 105) & 0xFF), tiny[16] = static_cast<std::uint8_t>((sum * 257 + 105) >> 8 & 0xFF);
        ASSERT_EQ(add_file(full, disk, tiny.data(), tiny.size(), index), "") << i;
    }
    ASSERT_EQ(read_image(ImageFormat::trd, full.data(), full.size(), disk), "");
    EXPECT_EQ(disk.count, 128u);
    // The files in the catalogue hold no sectors, so the disk has its full free space and the
    // number of entries is the one reason to refuse.
    EXPECT_EQ(add_file(full, disk, big.data(), big.size(), index), "the catalogue holds 128 files");
}

// Damaged and foreign images: each refused with a line that names the fault.
TEST(TrdosImage, DamagedImagesAreRefusedWithTheirFault) {
    const Bytes hello = fixture("hello.trd");
    struct Case {
        const char* what;
        ImageFormat format;
        Bytes image;
        const char* said;
    };
    // Copies the good image and changes a single byte, so each case built this way has one fault.
    // Entries are 16 bytes long: 0x1F is the track byte of the second entry and 0x2F that of the
    // third.
    auto edited = [&](std::size_t at, std::uint8_t value) {
        Bytes b = hello;
        b[at] = value;
        return b;
    };
    Bytes cut_mid = hello;
    cut_mid.resize(57 * 256);  // boot's last sector is 56, hello.C at 57 is cut off
    Bytes past_disk = edited(0x1F, 200);  // boot on track 200
    Bytes on_track0 = edited(0x1F, 0);
    Bytes in_free = edited(0x2F, 4);  // hello.C on track 4: past the first free sector
    Bytes free_past = edited(0x8E6, 0x0A);  // 58 + 2,758 free: past 83 tracks a side
    Bytes more_files = edited(0x8E4, 129);
    Bytes miscounted = edited(0x8E4, 2);

    Bytes scl = empty_image(ImageFormat::scl, "");
    TrdosDisk disk;
    std::size_t index = 0;
    Bytes one = hobeta("one", 'C', 0, 256, 1, 9);
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    ASSERT_EQ(add_file(scl, disk, one.data(), one.size(), index), "");
    Bytes count_past = scl;
    // The count says 40, but the archive holds one entry. Forty entries of 14 bytes would need 560
    // bytes, more than the whole archive has.
    count_past[8] = 40;
    // Ten bytes reach through the four of the sum into the file's data, while the next case loses
    // exactly the sum.
    Bytes cut_scl(scl.begin(), scl.end() - 10);
    Bytes no_sum(scl.begin(), scl.end() - 4);
    Bytes not_scl = scl;
    not_scl[0] = 's';

    // Text in the messages is matched in part. In the case with entry 1 marked deleted, the count
    // of 1 fits neither the 3 entries nor the 2 that are not deleted; a count of the 2 live files
    // would be read with a note, as a later test shows.
    const std::vector<Case> cases = {
        {"shorter than the catalogue", ImageFormat::trd, Bytes(2000), "truncated"},
        {"a part of a sector", ImageFormat::trd, Bytes(hello.begin(), hello.begin() + 3000), "truncated"},
        {"a file cut off", ImageFormat::trd, cut_mid, "truncated: catalogue entry 3 (hello.C) lies past the end"},
        {"wrong id", ImageFormat::trd, edited(0x8E7, 0x11), "no TR-DOS disk"},
        {"unknown disk type", ImageFormat::trd, edited(0x8E3, 0x20), "unknown disk type 0x20"},
        {"longer than any disk of its type", ImageFormat::trd, [&] { Bytes b = hello; b.resize(83 * 2 * 16 * 256 + 256); return b; }(), "longer"},
        {"a one-sided disk longer than a full-size image", ImageFormat::trd, [&] { Bytes b = edited(0x8E3, 0x19); b.resize(655360 + 256); return b; }(), "longer"},
        {"an entry outside the disk", ImageFormat::trd, past_disk, "entry 2 (boot.B) lies outside the disk"},
        {"an entry on the catalogue track", ImageFormat::trd, on_track0, "catalogue track"},
        {"an entry in the free space", ImageFormat::trd, in_free, "free space"},
        {"free sectors past the end", ImageFormat::trd, free_past, "past the disk's end"},
        {"more than 128 files", ImageFormat::trd, more_files, "more than 128"},
        {"a count that differs", ImageFormat::trd, miscounted, "holds 3 entries, its system sector counts 2"},
        {"a count of files alone that differs", ImageFormat::trd, [&] { Bytes b = edited(0x10, 0x01); b[0x8E4] = 1; return b; }(), "holds 3 entries"},
        {"not SINCLAIR", ImageFormat::scl, not_scl, "no SCL archive"},
        {"a count past the end", ImageFormat::scl, count_past, "run past the end"},
        {"cut short", ImageFormat::scl, cut_scl, "truncated"},
        {"no sum", ImageFormat::scl, no_sum, "truncated"},
        {"a .trd read as .scl", ImageFormat::scl, hello, "no SCL archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = read_image(c.format, c.image.data(), c.image.size(), disk);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        // The same TrdosDisk is used for all cases and held a file before the loop. A refused
        // image must leave it empty, so that no caller goes on with an older description.
        EXPECT_EQ(disk.count, 0u);
    }
}

// Writes a 16-bit value low byte first. The image is taken by value, so the caller's fixture stays
// as it was.
Bytes with_word(Bytes b, std::size_t at, unsigned value) {
    b[at] = static_cast<std::uint8_t>(value & 0xFF), b[at + 1] = static_cast<std::uint8_t>(value >> 8);
    return b;
}

// What other programs write and the emulators open is read, with one note
// that says what is unusual; a change keeps the disk's real capacity and
// every byte the image held.
TEST(TrdosImage, ImagesThatOtherProgramsWriteAreReadWithANoteAndChangedWithoutLoss) {
    const Bytes hello = fixture("hello.trd");
    TrdosDisk disk;
    std::size_t index = 0;
    // Refreshes the shared disk as well as checking it, and the adds and erases that follow depend
    // on that. Exactly one note is expected. A failed ASSERT leaves only this lambda, not the
    // test.
    auto read_with_note = [&](ImageFormat format, const Bytes& image, const std::string& note) {
        ASSERT_EQ(read_image(format, image.data(), image.size(), disk), "") << note;
        ASSERT_EQ(disk.notes.size(), 1u) << note;
        EXPECT_NE(disk.notes[0].find(note), std::string::npos) << disk.notes[0];
    };

    // One side of 40 tracks (640 sectors) in a file of 655,360 bytes: the
    // bytes past the disk stay, and the disk still ends at sector 640.
    Bytes single = with_word(hello, 0x8E5, 640 - 58);
    single[0x8E3] = 0x19;
    single[655359] = 0xA5;
    read_with_note(ImageFormat::trd, single, "655360 bytes long");
    EXPECT_EQ(disk.disk_sectors, 640u);
    // Two files of 255 sectors leave 582 - 510 = 72, too few for a third, although the file of
    // 655,360 bytes would have room for it.
    Bytes big = hobeta("big", 'C', 0, 0, 255, 1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(add_file(single, disk, big.data(), big.size(), index), "");
        ASSERT_EQ(read_image(ImageFormat::trd, single.data(), single.size(), disk), "");
    }
    EXPECT_EQ(add_file(single, disk, big.data(), big.size(), index), "it needs 255 sectors, 72 are free");
    EXPECT_EQ(single.size(), 655360u);
    EXPECT_EQ(single[655359], 0xA5);

    // 83 tracks a side: the free space reaches to sector 2,656.
    Bytes wide = with_word(hello, 0x8E5, 2656 - 58);
    wide.resize(2656 * 256);
    read_with_note(ImageFormat::trd, wide, "83 tracks a side");
    EXPECT_EQ(disk.disk_sectors, 2656u);
    // Moves the start of the free space to sector 2,600, track 162 and sector 8, so that the 56
    // sectors left lie beyond the 2,560 of a usual disk.
    wide[0x8E1] = 2600 % 16, wide[0x8E2] = 2600 / 16;
    wide = with_word(wide, 0x8E5, 56);
    read_with_note(ImageFormat::trd, wide, "83 tracks a side");
    Bytes last = hobeta("last", 'C', 0, 0, 56, 2), over = hobeta("over", 'C', 0, 0, 57, 2);
    // The refused file needs one sector more than there is. It leaves the image alone, so the same
    // description still serves for the file that fits exactly.
    EXPECT_NE(add_file(wide, disk, over.data(), over.size(), index), "");
    ASSERT_EQ(add_file(wide, disk, last.data(), last.size(), index), "");
    EXPECT_TRUE(std::equal(last.begin() + 17, last.end(), wide.begin() + 2600 * 256));
    EXPECT_EQ(wide.size(), 2656u * 256);

    // A file count that leaves out the deleted entries: kept so.
    Bytes live = hello;
    live[16] = 0x01, live[0x8E4] = 2, live[0x8F4] = 1;  // boot deleted
    read_with_note(ImageFormat::trd, live, "counts the 2 files that are not deleted, not all 3 entries");
    Bytes one = hobeta("one", 'C', 0, 1, 1, 3);
    ASSERT_EQ(add_file(live, disk, one.data(), one.size(), index), "");
    // The count follows the image's own habit: it rises from 2 to 3 live files, though the
    // catalogue now has 4 entries. Erasing then lowers it, while in an image that counts all
    // entries it would stay.
    EXPECT_EQ(live[0x8E4], 3);
    read_with_note(ImageFormat::trd, live, "counts the 3 files that are not deleted, not all 4 entries");
    ASSERT_EQ(erase_file(live, disk, 0), "");
    EXPECT_EQ(live[0x8E4], 2);
    EXPECT_EQ(live[0x8F4], 2);
    read_with_note(ImageFormat::trd, live, "counts the 2 files that are not deleted, not all 4 entries");

    // An .scl with bytes after its sum keeps them after the new sum.
    Bytes scl = empty_image(ImageFormat::scl, "");
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    ASSERT_EQ(add_file(scl, disk, one.data(), one.size(), index), "");
    // The tail has a zero and a repeated value, and its length differs from the sum's four bytes,
    // so mixing the two up would show.
    const Bytes tail = {0x1A, 0, 0x1A};
    Bytes trailing = scl;
    trailing.insert(trailing.end(), tail.begin(), tail.end());
    read_with_note(ImageFormat::scl, trailing, "3 bytes follow its sum");
    Bytes two = hobeta("two", 'B', 0, 1, 1, 4);
    ASSERT_EQ(add_file(trailing, disk, two.data(), two.size(), index), "");
    read_with_note(ImageFormat::scl, trailing, "3 bytes follow its sum");
    EXPECT_EQ(names_of(disk), (std::vector<std::string>{"one.$C", "two.$B"}));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), trailing.end() - 3));
    ASSERT_EQ(erase_file(trailing, disk, 0), "");
    read_with_note(ImageFormat::scl, trailing, "3 bytes follow its sum");
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), trailing.end() - 3));

    // An .scl whose sum is wrong is read, and nothing is written into it.
    Bytes bad_sum = scl;
    // Offset 9 is the end of the signature and count, and one 14-byte entry follows, so this is
    // the first data byte. Flipping its lowest bit makes the sum wrong by one.
    bad_sum[9 + 14] ^= 1;  // a byte of the file's sector
    read_with_note(ImageFormat::scl, bad_sum, "sum");
    EXPECT_EQ(names_of(disk), (std::vector<std::string>{"one.$C"}));
    const Bytes before = bad_sum;
    int error = 0;
    EXPECT_NE(add_file(bad_sum, disk, two.data(), two.size(), index, &error).find("sum"), std::string::npos);
    // EROFS marks the archive as readable but not writable. Writing a new sum would hide that some
    // byte in it is damaged.
    EXPECT_EQ(error, EROFS);
    EXPECT_NE(erase_file(bad_sum, disk, 0).find("sum"), std::string::npos);
    EXPECT_EQ(bad_sum, before);
}

// The parts of a sequential file share name and type; its start's low byte
// is the part number, by which TR-DOS tells them apart.
TEST(TrdosImage, ThePartsOfASequentialFileKeepTheirName) {
    // Both formats have to apply the same rule. The low byte of 0x0100 is part 0, of 0x0101 part
    // 1, and of 0x0200 part 0 again, so the third file collides with the first and becomes
    // "seqfile0". For type 'C' the start is not looked at, and the second file of that name is
    // renamed.
    for (ImageFormat format : {ImageFormat::trd, ImageFormat::scl}) {
        Bytes image = empty_image(format, "");
        TrdosDisk disk;
        std::size_t index = 0;
        for (const Bytes& part : {hobeta("seqfile", '#', 0x0100, 256, 1, 1), hobeta("seqfile", '#', 0x0101, 256, 1, 2),
                                  hobeta("seqfile", '#', 0x0200, 256, 1, 3), hobeta("seqfile", 'C', 0x0101, 256, 1, 4),
                                  hobeta("seqfile", 'C', 0x0100, 256, 1, 5)}) {
            ASSERT_EQ(read_image(format, image.data(), image.size(), disk), "");
            ASSERT_EQ(add_file(image, disk, part.data(), part.size(), index), "");
        }
        ASSERT_EQ(read_image(format, image.data(), image.size(), disk), "");
        // Reads the stored names and not the listing, which would change '#' or blanks on its own
        // account.
        std::vector<std::string> stored;
        for (std::size_t i = 0; i < disk.count; ++i)
            stored.push_back(text(disk.files[i].name.data(), 8) + char(disk.files[i].type));
        // Parts 0 and 1 are two parts; a second part 0 is a new name; a code
        // file's start is no part number.
        EXPECT_EQ(stored, (std::vector<std::string>{"seqfile #", "seqfile #", "seqfile0#", "seqfile C", "seqfile0C"}));
    }
}

// An .scl is the files of one disk: 128 files and 2,544 sectors at most.
TEST(TrdosImage, AnSclTakesNoMoreThanADiskHolds) {
    TrdosDisk disk;
    std::size_t index = 0;
    Bytes scl = empty_image(ImageFormat::scl, "");
    // Has no sectors, so it serves twice: as the file too many for a full count, and further down
    // as one that still fits when no sectors are left.
    Bytes tiny = hobeta("f", 'C', 0, 0, 0, 0);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "") << i;
        std::string name = "f" + std::to_string(i);
        Bytes f = hobeta(name, 'C', 0, 0, 0, 0);
        ASSERT_EQ(add_file(scl, disk, f.data(), f.size(), index), "") << i;
    }
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    Bytes before = scl;
    EXPECT_EQ(add_file(scl, disk, tiny.data(), tiny.size(), index), "the archive holds 128 files, a disk 128");
    EXPECT_EQ(scl, before);

    scl = empty_image(ImageFormat::scl, "");
    // Ten files of 254 sectors and one of 4 make 2,544, the exact capacity. The ten share a name,
    // so nine of them are stored with a changed eighth byte.
    Bytes big = hobeta("big", 'C', 0, 0, 254, 1), four = hobeta("four", 'C', 0, 0, 4, 2), one = hobeta("one", 'C', 0, 0, 1, 3);
    for (const Bytes* f : {&big, &big, &big, &big, &big, &big, &big, &big, &big, &big, &four}) {
        ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
        ASSERT_EQ(add_file(scl, disk, f->data(), f->size(), index), "");
    }
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    before = scl;
    EXPECT_EQ(add_file(scl, disk, one.data(), one.size(), index), "it needs 1 sectors, 0 are free in the archive");
    EXPECT_EQ(scl, before);
    ASSERT_EQ(add_file(scl, disk, tiny.data(), tiny.size(), index), "") << "a file without sectors still fits";

    // scl2trd, which nobody here wrote, makes a valid full disk of it.
    test::TempTree tree;
    tree.file("full.scl", std::string(scl.begin(), scl.end()));
    // The quotes keep a blank in the temporary path from splitting the argument.
    std::string command = "scl2trd '" + tree.path("full.scl") + "' '" + tree.path("full.trd") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "scl2trd failed (scripts/setup installs fuse-emulator-utils)";
    std::string converted = tree.read("full.trd");
    Bytes trd(converted.begin(), converted.end());
    ASSERT_EQ(read_image(ImageFormat::trd, trd.data(), trd.size(), disk), "");
    // Eleven files with sectors and the one without. The first free sector, 2,560, is the number
    // just past the last sector of a full disk.
    EXPECT_EQ(disk.count, 12u);
    EXPECT_EQ(disk.free_sectors, 0u);
    EXPECT_EQ(disk.first_free, 2560u);

    // An archive that another program made bigger is read, with a note.
    Bytes more = scl;
    // Takes the old sum off first; it must be made anew over the longer archive, or a second note
    // about a wrong sum would appear.
    more.resize(more.size() - 4);
    more[8] = 13;
    Bytes entry = {'x', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'C', 0, 0, 0, 0, 1};
    // The new entry goes behind the 12 existing ones, at 9 + 12 * 14 = 177, and its single sector
    // goes to the end, because the data lies in the order of the entries.
    more.insert(more.begin() + 9 + 12 * 14, entry.begin(), entry.end());
    more.insert(more.end(), 256, 7);
    unsigned sum = 0;
    for (std::uint8_t b : more) sum += b;
    for (int i = 0; i < 4; ++i) more.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    ASSERT_EQ(read_image(ImageFormat::scl, more.data(), more.size(), disk), "");
    ASSERT_EQ(disk.notes.size(), 1u);
    // 2,544 sectors and the added one. Being over the limit is worth a note when reading, while
    // add_file() refuses to bring an archive to that point.
    EXPECT_NE(disk.notes[0].find("2545 sectors"), std::string::npos) << disk.notes[0];
}

// The dot is required, so a file called just "trd" has no format, and the extension must match as
// a whole, which leaves out ".trdx".
TEST(TrdosImage, ImageFormatsAreKnownByTheirExtensionInAnyCase) {
    ImageFormat f{};
    EXPECT_TRUE(image_format_of("/a/b.TRD", f));
    EXPECT_EQ(f, ImageFormat::trd);
    EXPECT_TRUE(image_format_of("x.Scl", f));
    EXPECT_EQ(f, ImageFormat::scl);
    EXPECT_FALSE(image_format_of("trd", f));
    EXPECT_FALSE(image_format_of("/a/b.trdx", f));
    EXPECT_FALSE(image_format_of("/a/b", f));
}

}  // namespace
}  // namespace tov::host
