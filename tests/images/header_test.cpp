/*
 * Checks the 17-byte Hobeta header that goes in front of a file's data: how make_header builds it,
 * which characters a name may hold, and how is_hobeta_image recognises one. The header tests write
 * into one shared array, so each calls make_header before it reads a byte and depends on nothing
 * an earlier test left. The character test works on single codes and does not touch that array.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "host/pure/dos_names.h"
#include "images/image.h"
#include "images/receive.h"

namespace tov {
namespace {

// The header area that make_header fills, and what it holds.
std::array<std::uint8_t, host::HOBETA_HEADER_SIZE> header{};
std::vector<std::uint8_t> header_bytes() { return {header.begin(), header.end()}; }

TEST(MakeHeader, WorkedExamples) {
    make_header(header.data(), "FILE.TXT", 1000);
    // Length 1000 is 0x03E8, stored low byte first, and takes 4 sectors. The checksum adds byte *
    // 257 + index over the first 15 bytes: 896 * 257 + 105 = 230377, which wraps to 0x83E9 and is
    // stored as E9 83.
    EXPECT_EQ(header_bytes(), (std::vector<std::uint8_t>{0x46, 0x49, 0x4C, 0x45, 0x2E, 0x54, 0x58, 0x54, 0x43, 0x00,
                                                         0x00, 0xE8, 0x03, 0x00, 0x04, 0xE9, 0x83}));
    make_header(header.data(), "PC-CAT      ", 300);
    const std::uint8_t* h = header.data();
    EXPECT_EQ(std::string(h, h + 8), "PC-CAT  ");
    EXPECT_EQ(host::get_word(h + host::HOBETA_LENGTH), 300);
    EXPECT_EQ(h[host::HOBETA_SECTORS], 2);
    EXPECT_EQ(host::get_word(h + host::HOBETA_CHECKSUM), 0x4CB3);
    EXPECT_TRUE(host::hobeta_header_is_valid(header.data()));
}

// In the second case the first thirteen characters end at G. Without the blanks seven letters
// remain, so one blank pads the field and H is never reached.
TEST(MakeHeader, NameIsTheFirstEightVisibleOfThirteen) {
    struct Case {
        const char* name;
        const char* field;
    } cases[] = {
        {"README.TXT", "README.T"},
        {"A B C D E F G H I", "ABCDEFG "},
        {"X", "X       "},
        {"\x8F\x90.TXT", "\x8F\x90.TXT  "},  // CP866 letters are kept
    };
    for (const auto& c : cases) {
        make_header(header.data(), c.name, 1);
        EXPECT_EQ(std::string(header.begin(), header.begin() + 8), c.field) << c.name;
    }
}

TEST(MakeHeader, SectorCounts) {
    struct Case {
        std::uint16_t length;
        std::uint8_t sectors;
    } cases[] = {{0, 0}, {1, 1}, {256, 1}, {512, 2}, {513, 3}, {65280, 255}};
    // The count is the length divided by 256, rounded up; 65280 is 255 * 256, the most that a
    // one-byte count can express.
    for (const auto& c : cases) {
        make_header(header.data(), "F", c.length);
        EXPECT_EQ(header[host::HOBETA_SECTORS], c.sectors) << c.length;
    }
}

// The one rule for name characters, over every code: what an 8.3 name on disk
// may hold, and what a received name keeps (also no ^ { } ~).
TEST(NameCharacters, DosNamesAndReceivedNames) {
    const std::vector<int> never = {0x20, 0x22, 0x2A, 0x2B, 0x2C, 0x2E, 0x2F, 0x3A, 0x3B, 0x3C,
                                    0x3D, 0x3E, 0x3F, 0x5B, 0x5C, 0x5D, 0x7C, 0x7F};
    const std::vector<int> not_received = {0x5E, 0x7B, 0x7D, 0x7E};
    auto has = [](const std::vector<int>& set, int code) { return std::find(set.begin(), set.end(), code) != set.end(); };
    // Codes from 0x80 up turn negative where char is signed, yet must still pass as name
    // characters.
    for (int code = 0; code < 256; ++code) {
        bool dos = code >= 0x20 && !has(never, code);
        bool received = dos && !has(not_received, code);
        EXPECT_EQ(host::is_dos_name_char(static_cast<char>(code)), dos) << code;
        EXPECT_EQ(host::is_received_name_char(static_cast<char>(code)), received) << code;
        EXPECT_EQ(host::received_name_char(static_cast<std::uint8_t>(code)), received ? static_cast<char>(code) : '_') << code;
    }
}

TEST(HobetaImage, ValidHeaderOrEverySignButTheChecksum) {
    make_header(header.data(), "GAME", 512);  // valid header, 2 sectors
    std::array<std::uint8_t, host::HOBETA_HEADER_SIZE> h = header;
    // With a valid checksum the name does not matter, nor does size 20 have to match the two
    // sectors.
    EXPECT_TRUE(is_hobeta_image(h.data(), "ANY.TXT", 20));
    EXPECT_FALSE(is_hobeta_image(h.data(), "ANY.TXT", 16));  // too short to hold a header

    h[host::HOBETA_CHECKSUM] ^= 1;  // broken checksum
    // 17 + 512 = 529 bytes: without the checksum, the size must agree with the sector count
    // exactly.
    const std::int32_t exact = host::HOBETA_HEADER_SIZE + 2 * 256;
    EXPECT_TRUE(is_hobeta_image(h.data(), "GAME.$C", exact));
    EXPECT_TRUE(is_hobeta_image(h.data(), "C:\\ZX\\GAME.$B", exact));
    EXPECT_FALSE(is_hobeta_image(h.data(), "GAME.$C", exact + 1));
    EXPECT_FALSE(is_hobeta_image(h.data(), "GAME.C", exact));
    EXPECT_FALSE(is_hobeta_image(h.data(), "GAME.$", exact));
    EXPECT_FALSE(is_hobeta_image(h.data(), "GAME.$CC", exact));
    h[host::HOBETA_ZERO] = 1;
    EXPECT_FALSE(is_hobeta_image(h.data(), "GAME.$C", exact));
    // Put back, so that the sector count is the only sign that fails next.
    h[host::HOBETA_ZERO] = 0;
    h[host::HOBETA_SECTORS] = 0;
    EXPECT_FALSE(is_hobeta_image(h.data(), "GAME.$C", host::HOBETA_HEADER_SIZE));
}

}  // namespace
}  // namespace tov
