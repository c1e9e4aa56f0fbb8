#include "host/pure/console_text.h"

#include <array>

#include "host/pure/cp866.h"

namespace tov::host {

namespace {
// The glyphs of a DOS screen for the control codes 0x00 to 0x1F.
constexpr std::array<std::uint16_t, 32> CONTROL_GLYPHS = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};
constexpr std::uint32_t DEL_GLYPH = 0x2302;  // ⌂

constexpr std::uint8_t LINE_FEED = 0x0A;
constexpr std::uint8_t CARRIAGE_RETURN = 0x0D;
constexpr std::uint8_t BACKSPACE = 0x08;

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper case with '-' and '_' left out: "utf8", "UTF-8" and "Utf_8" agree.
std::string squeezed(const std::string& name) {
    std::string out;
    for (char c : name)
        if (c != '-' && c != '_') out += upper_ascii(c);
    return out;
}
}  // namespace

std::uint32_t console_character(std::uint8_t byte, ConsoleBytes kind) {
    if (kind == ConsoleBytes::Layout && (byte == LINE_FEED || byte == CARRIAGE_RETURN || byte == BACKSPACE))
        return byte;
    if (byte < CONTROL_GLYPHS.size()) return CONTROL_GLYPHS[byte];
    if (byte == 0x7F) return DEL_GLYPH;
    return cp866_to_unicode(byte);
}

Charset charset_named(const std::string& codeset) {
    const std::string key = squeezed(codeset);
    Charset charset;
    if (key == "UTF8") {
        charset.kind = Charset::Kind::Utf8;
    } else if (key == "CP866" || key == "IBM866" || key == "866") {
        charset.kind = Charset::Kind::Cp866;
    } else {
        charset.kind = Charset::Kind::Other;
        charset.name = codeset;
    }
    return charset;
}

std::string locale_codeset(const std::string& locale) {
    std::size_t dot = locale.find('.');
    if (dot == std::string::npos) return "";
    std::size_t at = locale.find('@', dot);
    return locale.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
}

namespace {
// A locale's codeset: the C locale's plain ASCII means UTF-8 as well.
Charset locale_charset_named(const std::string& codeset) {
    const std::string key = squeezed(codeset);
    if (codeset.empty() || key == "ANSIX3.41968" || key == "ASCII" || key == "USASCII") return Charset{};
    return charset_named(codeset);
}
}  // namespace

Charset choose_charset(const char* setlocale_codeset, const char* lc_all, const char* lc_ctype, const char* lang) {
    if (setlocale_codeset != nullptr) return locale_charset_named(setlocale_codeset);
    for (const char* value : {lc_all, lc_ctype, lang}) {
        if (value != nullptr && value[0] != 0) return locale_charset_named(locale_codeset(value));
    }
    return Charset{};
}

}  // namespace tov::host
