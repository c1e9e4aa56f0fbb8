/*
 * Pins down the DOS rules for file names: how a path falls into name and extension, which names
 * fit 8.3, how masks match, how a long name gets a numbered short one and how a path is cut to a
 * given length. The tables hold an input with its expected result. Non-Latin names are CP866, one
 * byte per letter, so the length limits count letters and bytes alike. split_path() and
 * make_short_name() write into buffers filled with '#' beforehand, which shows a write past the
 * agreed size.
 */
#include "host/pure/dos_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/pure/cp866.h"

namespace tov::host {
namespace {

// The extension keeps its dot, so it holds up to four characters, and a name without a dot gives
// an empty one. A path that ends in a separator has no last component, and both parts come back
// empty.
TEST(SplitPath, TakesTheLastComponentAndSplitsAtTheLastDot) {
    struct Case {
        std::string path;
        std::string name;
        std::string extension;
    };
    const Case cases[] = {
        {"C:\\GAMES\\FOO.$C", "FOO", ".$C"},
        {"FOO", "FOO", ""},
        {"a/b/readme.txt", "readme", ".txt"},
        {"D:X.Y", "X", ".Y"},
        {"LONGFILENAME.TEXT", "LONGFILE", ".TEX"},  // both parts cut to their DOS length
        {"A.B.C", "A.B", ".C"},                     // the last dot splits
        {"NAME.$C ", "NAME", ".$C"},                // a received name's trailing blank
        {"PC-CAT      ", "PC-CAT", ""},
        {"DIR\\", "", ""},
        {"", "", ""},
        {"файл.тхт"_cp866, "файл"_cp866, ".тхт"_cp866},
    };
    for (const Case& c : cases) {
        // Marks in the buffers show a missing NUL or a write past the limits.
        char name[10];
        // The longest extension takes five bytes, the dot, three letters and the NUL, so index 5
        // must keep its mark. The name takes nine bytes in the same way and leaves index 9.
        char extension[6];
        std::memset(name, '#', sizeof name);
        std::memset(extension, '#', sizeof extension);
        split_path(c.path.c_str(), name, extension);
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(extension, c.extension) << c.path;
        EXPECT_EQ(name[9], '#') << c.path;
        EXPECT_EQ(extension[5], '#') << c.path;
    }
}

// The length includes the separator or colon, so the prefix can be joined to a found name as it
// stands: "C:\\GAMES\\" is 9 characters and "C:" is 2.
TEST(DirectoryPrefix, EndsAtTheLastSeparatorOrTheDrive) {
    EXPECT_EQ(directory_prefix_length("C:\\GAMES\\*.$C"), 9u);
    EXPECT_EQ(directory_prefix_length("..\\*.*"), 3u);
    EXPECT_EQ(directory_prefix_length("GAMES/*.TXT"), 6u);
    EXPECT_EQ(directory_prefix_length("C:*.*"), 2u);
    EXPECT_EQ(directory_prefix_length("*.*"), 0u);
}

TEST(DosUpper, FoldsLatinAndCyrillicLetters) {
    EXPECT_EQ(std::string(1, dos_upper('a')), "A");
    EXPECT_EQ(std::string(1, dos_upper('z')), "Z");
    EXPECT_EQ(std::string(1, dos_upper('$')), "$");
    // In CP866 the small letters lie in two runs, 0xA0 to 0xAF and 0xE0 to 0xEF, at different
    // distances from their capitals, and the last four pairs lie apart from both. One fixed offset
    // would not pass.
    std::string lower = "абвгдежзийклмнопрстуфхцчшщъыьэюяёєїў"_cp866;
    std::string upper = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯЁЄЇЎ"_cp866;
    for (char& c : lower) c = dos_upper(c);
    EXPECT_EQ(lower, upper);
    std::string others = "░▒▓│─°·√№"_cp866;  // graphics and signs stay as they are
    std::string same = others;
    for (char& c : same) c = dos_upper(c);
    EXPECT_EQ(same, others);
}

// Small letters are accepted, so a name passes here without being folded first. A dot must have
// something on both sides, and a second dot is refused.
TEST(EightThree, NamesThatDosCouldHold) {
    struct Case {
        std::string name;
        bool is_8_3;
    };
    const Case cases[] = {
        {"README.TXT", true},     {"readme.txt", true},   {"NOEXT", true},        {"ABCDEFGH.ABC", true},
        {"$C.$C", true},          {"A~1.TXT", true},      {"ФАЙЛ.ТХТ"_cp866, true}, {"ABCDEFGHI", false},
        {"A.ABCD", false},        {"A.B.C", false},       {".HIDDEN", false},     {"A.", false},
        {"", false},              {"A B.TXT", false},     {"A+B.TXT", false},     {"A[1].TXT", false},
        {"X\x01.TXT", false},     {"PIPE|", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_8_3_name(c.name.c_str()), c.is_8_3) << c.name;
}

// Mask and name are compared part by part, without regard to case. '*' ends the comparison of its
// part, so in "*A.TXT" the 'A' has no effect and "B.TXT" matches.
TEST(Mask, DosWildcardRules) {
    struct Case {
        std::string mask;
        std::string name;
        bool matches;
    };
    const Case cases[] = {
        {"*.*", "README.TXT", true},
        {"*.*", "NOEXT", true},
        {"*", "NOEXT", true},
        {"*", "README.TXT", false},  // no dot: only names without extension
        {"*.", "NOEXT", true},
        {"*.", "A.TXT", false},
        {"A?.TXT", "A.TXT", true},  // '?' matches the end of its part
        {"A?.TXT", "AB.TXT", true},
        {"A?.TXT", "ABC.TXT", false},
        {"A?.TXT", "B.TXT", false},
        {"?A.TXT", "A.TXT", false},  // but no nothing in the middle
        {"*.$C", "GAME.$C", true},
        {"*.$C", "game.$c", true},
        {"*.$C", "GAME.$B", false},
        {"*.$C", "GAME", false},
        {"*A.TXT", "B.TXT", true},  // '*' takes the rest of its part
        {"R*.T?T", "README.TXT", true},
        {"README", "README", true},
        {"README", "README.TXT", false},
        {"LONGFILENAME.TXT", "LONGFILE.TXT", true},  // mask parts count up to 8 and 3
        {"A.TXTX", "A.TXT", true},
        {"readme.txt", "README.TXT", true},
        {"ФАЙЛ.*"_cp866, "файл.txt"_cp866, true},
        {"ёж*.*"_cp866, "ЁЖИК.$C"_cp866, true},
        {"Я*.*"_cp866, "а.txt"_cp866, false},
        {"", "A", false},
    };
    for (const Case& c : cases) EXPECT_EQ(match_mask(c.mask.c_str(), c.name.c_str()), c.matches) << c.mask << " " << c.name;
}

// The number's tail is kept whole and the name gives way: "~10" leaves five letters of
// "abcdefghij", "~999999" leaves one. Blanks and inner dots are dropped, '+' and ',' become '_',
// and a name with nothing left becomes "_".
TEST(ShortName, DosStyleForLongNames) {
    struct Case {
        std::string long_name;
        std::uint32_t number;
        std::string short_name;
    };
    const Case cases[] = {
        {"Long File Name.txt", 1, "LONGFI~1.TXT"},
        {"long file.text", 1, "LONGFI~1.TEX"},
        {"a.b.c", 1, "AB~1.C"},
        {"x", 10, "X~10"},
        {"abcdefghij", 10, "ABCDE~10"},
        {"abcdefghij", 999999, "A~999999"},
        {"a+b,c.t x t", 1, "A_B_C~1.TXT"},
        {"   ", 1, "_~1"},
        {"noext.", 1, "NOEXT~1"},
        {"файл длинный.txt"_cp866, 2, "ФАЙЛДЛ~2.TXT"_cp866},
    };
    for (const Case& c : cases) {
        // One byte more than the function may use; its mark must survive even the longest result.
        char out[DOS_NAME_SIZE + 1];
        std::memset(out, '#', sizeof out);
        ASSERT_TRUE(make_short_name(c.long_name.c_str(), c.number, out)) << c.long_name;
        EXPECT_EQ(out, c.short_name) << c.long_name;
        EXPECT_TRUE(is_8_3_name(out)) << out;
        EXPECT_EQ(out[DOS_NAME_SIZE], '#');
    }
    // Numbers start at 1 and end at the limit; outside that range the call reports failure.
    char out[DOS_NAME_SIZE];
    EXPECT_FALSE(make_short_name("name", 0, out));
    EXPECT_FALSE(make_short_name("name", SHORT_NAME_NUMBER_LIMIT + 1, out));
}

// The room counts characters without the NUL, so 13 characters fit in 13. With room for 12,
// "C:\\..." takes six and six remain for the end; if those six hold a backslash, the end starts
// there, which turns "FGH\\IJ" into "\\IJ". With room for six, the path is simply cut.
TEST(ShortenPath, KeepsTheDriveAndTheEndFromABackslash) {
    struct Case {
        const char* path;
        std::size_t room;
        const char* shortened;
    } cases[] = {
        {"C:\\ZX", 152, "C:\\ZX"},
        {"C:\\ABCDEFGHIJ", 12, "C:\\...EFGHIJ"},
        {"C:\\ABCDEFGHIJ", 13, "C:\\ABCDEFGHIJ"},
        {"C:\\AB\\CDEFGH\\IJ", 12, "C:\\...\\IJ"},
        {"C:\\AB\\CDEFGH\\IJ", 6, "C:\\AB\\"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // shorten_path() works in place, so the literal has to be copied into writable memory
        // first.
        std::strcpy(buffer, c.path);
        shorten_path(buffer, c.room);
        EXPECT_STREQ(buffer, c.shortened);
        EXPECT_LE(std::strlen(buffer), c.room);
    }
}

}  // namespace
}  // namespace tov::host
