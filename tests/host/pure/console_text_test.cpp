// What the console shows for each CP866 byte, and the character set chosen
// from the locale's environment.
#include "host/pure/console_text.h"

#include <gtest/gtest.h>

#include "host/pure/cp866.h"

namespace tov::host {
namespace {

// The argument is a Unicode code point, not a CP866 byte. The ranges are the C0 controls, DEL and
// the C1 controls 0x80 to 0x9F. Byte 0x80 itself is a Cyrillic letter and passes, since its code
// point is U+0410.
bool acts_on_a_terminal(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Runs through the whole byte range, so a change to the glyph table cannot let a control character
// out unseen.
TEST(ConsoleText, NoTextByteActsAsAControlAndOnlyLayoutKeepsLfCrBs) {
    for (int b = 0; b < 256; ++b) {
        auto byte = static_cast<std::uint8_t>(b);
        std::uint32_t text = console_character(byte, ConsoleBytes::Text);
        EXPECT_FALSE(acts_on_a_terminal(text)) << "byte " << b;
        std::uint32_t layout = console_character(byte, ConsoleBytes::Layout);
        // Layout may differ from Text for these three bytes alone: 0x0A stays 0x0A in Layout but
        // becomes U'◙' in Text.
        const bool moves_cursor = b == '\n' || b == '\r' || b == '\b';
        EXPECT_EQ(layout, moves_cursor ? static_cast<std::uint32_t>(b) : text) << "byte " << b;
        if (b >= 0x20 && b != 0x7F) {
            EXPECT_EQ(text, cp866_to_unicode(byte)) << "byte " << b;
        }
    }
    // The glyphs a DOS screen showed.
    const std::pair<std::uint8_t, std::uint32_t> glyphs[] = {
        {0x00, U' '}, {0x01, U'☺'}, {0x07, U'•'}, {0x08, U'◘'}, {0x0A, U'◙'}, {0x0D, U'♪'},
        {0x15, U'§'}, {0x1B, U'←'}, {0x1F, U'▼'}, {0x7F, U'⌂'},
    };
    for (auto [byte, glyph] : glyphs) EXPECT_EQ(console_character(byte, ConsoleBytes::Text), glyph) << int(byte);
}

// A codeset from setlocale decides by itself. Without one, the first variable that is neither null
// nor empty decides, by the part after the dot and before any '@'. A locale without that part,
// such as "ru_RU", gives UTF-8.
TEST(ConsoleText, CharsetFromTheLocaleOrItsEnvironment) {
    struct Case {
        const char* codeset;  // after a successful setlocale; null when it failed
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        Charset::Kind kind;
        const char* name;
    };
    using K = Charset::Kind;
    const Case cases[] = {
        {"UTF-8", nullptr, nullptr, "ru_RU.UTF-8", K::Utf8, ""},
        {"ANSI_X3.4-1968", "C", nullptr, nullptr, K::Utf8, ""},  // C and POSIX: UTF-8
        {"KOI8-R", nullptr, nullptr, "ru_RU.KOI8-R", K::Other, "KOI8-R"},
        {"CP1251", nullptr, nullptr, nullptr, K::Other, "CP1251"},
        {"IBM866", nullptr, nullptr, nullptr, K::Cp866, ""},
        // setlocale failed: the locale is not installed; LC_ALL, LC_CTYPE, LANG in that order.
        {nullptr, nullptr, nullptr, "ru_RU.UTF-8", K::Utf8, ""},
        {nullptr, "", "ru_RU.KOI8-R", "ru_RU.UTF-8", K::Other, "KOI8-R"},
        {nullptr, "ru_RU.CP1251", "ru_RU.KOI8-R", "ru_RU.UTF-8", K::Other, "CP1251"},
        {nullptr, nullptr, nullptr, "ru_RU.cp866@euro", K::Cp866, ""},
        {nullptr, "POSIX", "ru_RU.KOI8-R", nullptr, K::Utf8, ""},
        {nullptr, nullptr, nullptr, "ru_RU", K::Utf8, ""},
        {nullptr, nullptr, nullptr, nullptr, K::Utf8, ""},
    };
    for (const Case& c : cases) {
        Charset got = choose_charset(c.codeset, c.lc_all, c.lc_ctype, c.lang);
        // A null pointer must not reach std::string, so it is printed as "-" or "(failed)".
        const std::string what = std::string(c.codeset ? c.codeset : "(failed)") + " " + (c.lc_all ? c.lc_all : "-") +
                                 " " + (c.lc_ctype ? c.lc_ctype : "-") + " " + (c.lang ? c.lang : "-");
        EXPECT_EQ(got.kind, c.kind) << what;
        EXPECT_EQ(got.name, c.name) << what;
    }
    // A name given directly follows a looser spelling, in case and hyphens, but gets no
    // replacement by UTF-8 as the C locale's codeset does above.
    EXPECT_EQ(charset_named("utf8").kind, K::Utf8);
    EXPECT_EQ(charset_named("ibm-866").kind, K::Cp866);
    EXPECT_EQ(charset_named("ASCII").kind, K::Other) << "--charset=ASCII means ASCII";
}

}  // namespace
}  // namespace tov::host
