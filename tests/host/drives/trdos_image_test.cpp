/*
 * Checks reading, listing and changing of TR-DOS disk images, .trd and .scl, held as bytes in
 * memory. read_image checks the bytes and fills a TrdosDisk; add_file and erase_file then change
 * the bytes with the help of that catalogue. After a change the tests read the image again before
 * changing it further, so that the catalogue matches the bytes. Results are compared with sources
 * that do not pass through the tested code: fixture files, Hobeta images built here, a separate
 * reader of the raw catalogue and byte lists written by hand.
 */
#include "host/drives/trdos_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tov::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, so it shows up as a failed size or read
// check in the test that uses it.
Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(TOV_SOURCE_DIR) + "/tests/fixtures/trd/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes exactly n bytes, padding blanks and zeros included, so fixed-width fields can be compared
// whole.
std::string text(const std::uint8_t* bytes, std::size_t n) { return std::string(bytes, bytes + n); }

// A Hobeta image made here from the format's facts, not by the code under test.
Bytes hobeta(const std::string& name, char type, std::uint16_t start, std::uint16_t length, std::uint8_t sectors,
             std::uint8_t fill) {
    // A 17-byte header and then whole sectors. The bytes start as zero, and byte 13 is left so.
    Bytes b(17 + sectors * 256u);
    // Names fill eight bytes: shorter ones are padded with blanks, longer ones cut.
    std::string padded = (name + "        ").substr(0, 8);
    std::memcpy(b.data(), padded.data(), 8);
    b[8] = static_cast<std::uint8_t>(type);
    auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    auto hi = [](unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); };
    b[9] = lo(start), b[10] = hi(start), b[11] = lo(length), b[12] = hi(length);
    b[14] = sectors;
    unsigned sum = 0;
    // The check covers the 15 bytes before it and wraps at 16 bits. For "f", type 'C' and zeros
    // elsewhere the sum is 102 + 7 * 32 + 67 = 393, and 393 * 257 + 105 = 101106 wraps to 35570,
    // stored as F2 8A.
    for (int i = 0; i < 15; ++i) sum += b[i];
    std::uint16_t check = static_cast<std::uint16_t>(sum * 257 + 105);
    b[15] = lo(check), b[16] = hi(check);
    // The index counts from the start of the header, so with fill 7 the first data byte is 7 + 17
    // * 13 = 228. Different fills let the data of different files be told apart.
    for (std::size_t i = 17; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i * 13);
    return b;
}

// An independent reading of a .trd's catalogue, from its raw bytes.
struct RawEntry {
    // All eight bytes, trailing blanks included.
    std::string name;
    char type;
    unsigned start, length, sectors, first;  // first: logical sector
};
// The catalogue entries with the counters of the system sector, kept apart so that a test can see
// when the two disagree.
struct RawTrd {
    std::vector<RawEntry> entries;
    unsigned first_free, free_sectors, files, deleted;
};
// Needs an image that holds at least the catalogue and the system sector; nothing is checked here.
// Reading stops at the first entry that begins with 0. An erased entry begins with 1, so it is
// still returned.
RawTrd raw_trd(const Bytes& b) {
    RawTrd t{};
    for (unsigned i = 0; i < 128 && b[i * 16] != 0; ++i) {
        const std::uint8_t* e = &b[i * 16];
        // A track has 16 sectors, so the place is track * 16 + sector: track 3, sector 10 is
        // sector 58. The free position below is worked out the same way.
        t.entries.push_back({text(e, 8), static_cast<char>(e[8]), e[9] + e[10] * 256u, e[11] + e[12] * 256u, e[13],
                             e[15] * 16u + e[14]});
    }
    t.first_free = b[0x8E2] * 16u + b[0x8E1];
    t.free_sectors = b[0x8E5] + b[0x8E6] * 256u;
    t.files = b[0x8E4];
    t.deleted = b[0x8F4];
    return t;
}

// One name per catalogue entry in its order. An erased entry gives an empty string and keeps its
// place, so the positions match those in disk.files.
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
    // Names, lengths in bytes and sector counts go by position in the catalogue.
    std::vector<std::string> names;
    std::vector<unsigned> lengths, sectors;
};
// The sector count has to be read, not worked out from the length: 24289 bytes do take 95 sectors,
// but hello.trd's boot has a length of 180 and 40 sectors.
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
        // The code file is the third entry in each of these images.
        const TrdosFile& code = disk.files[2];
        Bytes made(17);
        hobeta_header(code, made.data());
        // Hobeta carries whole sectors, not just the file's length: hello.$C has 24 bytes, but its
        // image is 17 + 256 = 273 bytes long.
        made.insert(made.end(), image.begin() + code.offset, image.begin() + code.offset + code.sectors * 256);
        EXPECT_EQ(made, fixture(real.hobeta));
    }
}

TEST(TrdosImage, EmptyImagesAreWhatAFormattedDiskAndAnEmptyArchiveHold) {
    Bytes trd = empty_image(ImageFormat::trd, "newdisk");
    // 2560 sectors of 256 bytes. The first 16 are the catalogue track, so free space starts at
    // sector 16 and 2560 - 16 = 2544 sectors are free.
    ASSERT_EQ(trd.size(), 655360u);
    RawTrd raw = raw_trd(trd);
    EXPECT_TRUE(raw.entries.empty());
    EXPECT_EQ(raw.first_free, 16u);
    EXPECT_EQ(raw.free_sectors, 2544u);
    // The disk type and the TR-DOS id; read_image refuses a disk on which either is wrong, as the
    // damaged images below show.
    EXPECT_EQ(trd[0x8E3], 0x16);
    EXPECT_EQ(trd[0x8E7], 0x10);
    EXPECT_EQ(text(&trd[0x8F5], 8), "newdisk ");
    TrdosDisk disk;
    EXPECT_EQ(read_image(ImageFormat::trd, trd.data(), trd.size(), disk), "");

    // An archive has no place for a label, so the name given leaves no trace in the bytes.
    Bytes scl = empty_image(ImageFormat::scl, "ignored");
    unsigned sum = 0;
    for (char c : std::string("SINCLAIR")) sum += static_cast<std::uint8_t>(c);
    // The signature, a count of 0 and the sum of those nine bytes in four bytes, lowest first. The
    // letters add up to 597, which is 0x255, so the sum is stored as 55 02 00 00.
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
    // 600 bytes need three sectors; the free position must therefore move from 58 to 61.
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
    // Only the sectors go into the image; the 17-byte Hobeta header is turned into the catalogue
    // entry.
    EXPECT_TRUE(std::equal(added.begin() + 17, added.end(), image.begin() + 58 * 256));
    // The files that were there keep their bytes.
    Bytes before = fixture("hello.trd");
    // Sectors 16 to 57, the whole of the space used before the addition.
    EXPECT_TRUE(std::equal(before.begin() + 16 * 256, before.begin() + 58 * 256, image.begin() + 16 * 256));

    // The same name and type again takes '0' as its eighth byte.
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    ASSERT_EQ(add_file(image, disk, added.data(), added.size(), index), "");
    EXPECT_EQ(raw_trd(image).entries[4].name, "notes  0");
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    // The blanks inside "notes  0" are listed as '_', while trailing blanks would be dropped.
    EXPECT_EQ(names_of(disk).back(), "notes__0.$T");

    // draw_img.trd gives its first free sector as track 2, sector 22: sector 54.
    Bytes draw = fixture("draw_img.trd");
    ASSERT_EQ(read_image(ImageFormat::trd, draw.data(), draw.size(), disk), "");
    Bytes one = hobeta("one", 'C', 0, 1, 1, 5);
    ASSERT_EQ(add_file(draw, disk, one.data(), one.size(), index), "");
    EXPECT_EQ(raw_trd(draw).entries[3].first, 54u);
    // The old position had a sector number beyond 15; the new one is written in normal form, 3 *
    // 16 + 7.
    EXPECT_EQ(draw[0x8E1], 7);  // 55: track 3, sector 7
    EXPECT_EQ(draw[0x8E2], 3);
}

TEST(TrdosImage, ErasingMarksATrdEntryAndRemovesAnSclEntry) {
    Bytes image = fixture("hello.trd");
    TrdosDisk disk;
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    erase_file(image, disk, 0);
    RawTrd raw = raw_trd(image);
    EXPECT_EQ(image[0], 0x01);
    EXPECT_EQ(raw.deleted, 1u);
    // The file count includes erased entries, since they still take up a place in the catalogue.
    // Only the deleted count tells them apart.
    EXPECT_EQ(raw.files, 3u);
    EXPECT_EQ(raw.free_sectors, 2502u);  // the sectors stay used
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    // The erased entry keeps its index with an empty name, so the indices of the files after it do
    // not move.
    EXPECT_EQ(names_of(disk), (std::vector<std::string>{"", "boot.$B", "hello.$C"}));
    // A deleted entry's name is free again.
    Bytes again = hobeta("hello", 'B', 0, 79, 1, 3);
    std::size_t index = 0;
    ASSERT_EQ(add_file(image, disk, again.data(), again.size(), index), "");
    // Had the erased entry counted as a twin, the eighth byte would be '0'.
    EXPECT_EQ(raw_trd(image).entries[3].name, "hello   ");

    Bytes scl = empty_image(ImageFormat::scl, "");
    // Three files with 2, 1 and 0 sectors, so that removing the first must move both the headers
    // and the data, and the last has a header without data.
    Bytes a = hobeta("first", 'C', 1, 300, 2, 1), b = hobeta("second", 'B', 2, 10, 1, 2), c = hobeta("third", 'C', 3, 0, 0, 3);
    for (const Bytes* f : {&a, &b, &c}) {
        // Each addition starts from a catalogue read anew, since the one before changed the bytes.
        ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
        ASSERT_EQ(add_file(scl, disk, f->data(), f->size(), index), "");
    }
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    erase_file(scl, disk, 0);
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    EXPECT_EQ(names_of(disk), (std::vector<std::string>{"second.$B", "third.$C"}));
    // Written out by hand: the two headers, the one sector, the sum.
    Bytes expected = {'S', 'I', 'N', 'C', 'L', 'A', 'I', 'R', 2};
    // An archive header is the first 13 bytes of the Hobeta header, name to length, followed by
    // the sector count. Hobeta's byte 13 lies between the two and is left out.
    expected.insert(expected.end(), b.begin(), b.begin() + 13);
    expected.push_back(1);
    expected.insert(expected.end(), c.begin(), c.begin() + 13);
    expected.push_back(0);
    expected.insert(expected.end(), b.begin() + 17, b.end());
    unsigned sum = 0;
    // The sum covers everything before it, signature and count included. The archive is 9 + 2 * 14
    // + 256 + 4 = 297 bytes long.
    for (std::uint8_t x : expected) sum += x;
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    EXPECT_EQ(scl, expected);
}

TEST(TrdosImage, ListedNamesDropBlanksMapForbiddenCharactersAndNumberTwins) {
    Bytes scl = empty_image(ImageFormat::scl, "");
    TrdosDisk disk;
    std::size_t index = 0;
    // Files without sectors are enough here, as only names matter. The last three try a blank
    // name, a blank and a dot inside a name with a dot as type, and bytes above 0x7F, which are
    // listed unchanged while the type '*' becomes '_'.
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

TEST(TrdosImage, FilesThatDoNotFitAreRefusedAndTheImageStaysAsItWas) {
    Bytes image = fixture("hello.trd");
    // Only the counter is changed. The disk has room beyond it, so this shows that the refusal
    // goes by the free count in the system sector.
    image[0x8E5] = 2, image[0x8E6] = 0;  // two free sectors
    TrdosDisk disk;
    ASSERT_EQ(read_image(ImageFormat::trd, image.data(), image.size(), disk), "");
    const Bytes before = image;
    std::size_t index = 0;
    Bytes big = hobeta("big", 'C', 0, 768, 3, 0);
    EXPECT_NE(add_file(image, disk, big.data(), big.size(), index).find("3 sectors, 2 are free"), std::string::npos);
    // A first byte of 1 marks an erased entry, so a file stored under this name would at once
    // count as deleted.
    Bytes deleted_name = hobeta("\x01oops", 'C', 0, 1, 1, 0);
    EXPECT_NE(add_file(image, disk, deleted_name.data(), deleted_name.size(), index), "");
    Bytes short_image = hobeta("short", 'C', 0, 1, 1, 0);
    // One byte less than the header and its one sector need: 272 instead of 273.
    EXPECT_NE(add_file(image, disk, short_image.data(), short_image.size() - 1, index), "");
    // Each refusal has to come before the first byte is changed, or a failed addition would leave
    // a half-changed catalogue.
    EXPECT_EQ(image, before);

    // A catalogue of 128 files takes no more.
    Bytes full = empty_image(ImageFormat::trd, "");
    // Without sectors, 128 of these fill the catalogue and use no disk space, so only the number
    // of entries can be the limit.
    Bytes tiny = hobeta("f", 'C', 0, 0, 0, 0);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(read_image(ImageFormat::trd, full.data(), full.size(), disk), "") << i;
        // The two letters together differ for each i, so no name is a twin and gets a number: 0
        // gives "Aa", 27 gives "Bb".
        tiny[0] = static_cast<std::uint8_t>('A' + i % 26), tiny[1] = static_cast<std::uint8_t>('a' + i / 26);
        tiny[15] = tiny[16] = 0;
        // The check covers the name, so it has to be worked out anew for each file.
        unsigned sum = 0;
        for (int k = 0; k < 15; ++k) sum += tiny[k];
        tiny[15] = static_cast<std::uint8_t>((sum * 257 + 105) & 0xFF), tiny[16] = static_cast<std::uint8_t>((sum * 257 + 105) >> 8 & 0xFF);
        ASSERT_EQ(add_file(full, disk, tiny.data(), tiny.size(), index), "") << i;
    }
    ASSERT_EQ(read_image(ImageFormat::trd, full.data(), full.size(), disk), "");
    EXPECT_EQ(disk.count, 128u);
    // The disk still has 2544 free sectors, so the three this file needs are not the reason for
    // the refusal.
    EXPECT_EQ(add_file(full, disk, big.data(), big.size(), index), "the catalogue holds 128 files");
}

// Damaged and foreign images: each refused with a line that names the fault.
TEST(TrdosImage, DamagedImagesAreRefusedWithTheirFault) {
    const Bytes hello = fixture("hello.trd");
    struct Case {
        // `what` labels the case in a failure; `said` is a part of the message that must appear,
        // not the whole of it.
        const char* what;
        ImageFormat format;
        Bytes image;
        const char* said;
    };
    // A copy of hello.trd with one byte changed, so each such case has a single fault. Entries are
    // 16 bytes long and end with the track: 0x1F belongs to the second entry, 0x2F to the third.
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
    // The low byte turns 2502 (0x09C6) into 2559 (0x09FF). Counted from sector 58 that ends at
    // 2617, past the disk's 2560 sectors.
    Bytes free_past = edited(0x8E5, 0xFF);
    Bytes more_files = edited(0x8E4, 129);
    Bytes miscounted = edited(0x8E4, 2);

    Bytes scl = empty_image(ImageFormat::scl, "");
    TrdosDisk disk;
    std::size_t index = 0;
    Bytes one = hobeta("one", 'C', 0, 256, 1, 9);
    ASSERT_EQ(read_image(ImageFormat::scl, scl.data(), scl.size(), disk), "");
    ASSERT_EQ(add_file(scl, disk, one.data(), one.size(), index), "");
    Bytes bad_sum = scl;
    // Byte 30 lies in the file's data, which starts at 9 + 14 = 23, so the headers stay right and
    // just the sum disagrees.
    bad_sum[30] ^= 1;
    Bytes count_past = scl;
    // Forty headers would end at 9 + 40 * 14 = 569, while the archive has 283 bytes.
    count_past[8] = 40;
    Bytes cut_scl(scl.begin(), scl.end() - 10);
    Bytes long_scl = scl;
    long_scl.push_back(0);
    Bytes not_scl = scl;
    not_scl[0] = 's';

    // Each message is matched on the words for its own fault, so an image refused for another
    // reason fails the test. The messages count entries from 1: boot, at index 1, is entry 2.
    const std::vector<Case> cases = {
        {"shorter than the catalogue", ImageFormat::trd, Bytes(2000), "truncated"},
        {"a part of a sector", ImageFormat::trd, Bytes(hello.begin(), hello.begin() + 3000), "truncated"},
        {"a file cut off", ImageFormat::trd, cut_mid, "truncated: catalogue entry 3 (hello.C) lies past the end"},
        {"wrong id", ImageFormat::trd, edited(0x8E7, 0x11), "no TR-DOS disk"},
        {"unknown disk type", ImageFormat::trd, edited(0x8E3, 0x20), "unknown disk type 0x20"},
        {"longer than its disk", ImageFormat::trd, [&] { Bytes b = hello; b.resize(b.size() + 256); return b; }(), "longer"},
        {"an entry outside the disk", ImageFormat::trd, past_disk, "entry 2 (boot.B) lies outside the disk"},
        {"an entry on the catalogue track", ImageFormat::trd, on_track0, "catalogue track"},
        {"an entry in the free space", ImageFormat::trd, in_free, "free space"},
        {"free sectors past the end", ImageFormat::trd, free_past, "past the disk's end"},
        {"more than 128 files", ImageFormat::trd, more_files, "more than 128"},
        {"a count that differs", ImageFormat::trd, miscounted, "holds 3 entries"},
        {"not SINCLAIR", ImageFormat::scl, not_scl, "no SCL archive"},
        {"a wrong sum", ImageFormat::scl, bad_sum, "sum"},
        {"a count past the end", ImageFormat::scl, count_past, "run past the end"},
        {"cut short", ImageFormat::scl, cut_scl, "truncated"},
        {"bytes after the sum", ImageFormat::scl, long_scl, "after"},
        {"a .trd read as .scl", ImageFormat::scl, hello, "no SCL archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = read_image(c.format, c.image.data(), c.image.size(), disk);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        // A refused image must give no files, so that nothing works on a catalogue that was read
        // halfway.
        EXPECT_EQ(disk.count, 0u);
    }
}

TEST(TrdosImage, ImageFormatsAreKnownByTheirExtensionInAnyCase) {
    ImageFormat f{};
    EXPECT_TRUE(image_format_of("/a/b.TRD", f));
    EXPECT_EQ(f, ImageFormat::trd);
    EXPECT_TRUE(image_format_of("x.Scl", f));
    EXPECT_EQ(f, ImageFormat::scl);
    // Without a dot "trd" is a name, not an extension, and ".trdx" shows that the whole extension
    // has to match, not its beginning.
    EXPECT_FALSE(image_format_of("trd", f));
    EXPECT_FALSE(image_format_of("/a/b.trdx", f));
    EXPECT_FALSE(image_format_of("/a/b", f));
}

}  // namespace
}  // namespace tov::host
