// Code page 866, the character set of everything tov shows and sends.
//
// Texts in the source are written in UTF-8 for people to read and turned into
// CP866 bytes at compile time: "не отвечает"_cp866 is a NUL-terminated CP866
// string with static storage. The runtime conversions serve the terminal and
// the file system, which speak UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tov::host {

// Unicode code points of the CP866 bytes 0x80 to 0xFF.
inline constexpr std::array<std::uint16_t, 128> CP866_HIGH = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 80
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 90
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // A0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // E0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// The CP866 byte for a code point, or -1 when CP866 has none.
constexpr int cp866_from_unicode(std::uint32_t code_point) {
    if (code_point < 0x80) return static_cast<int>(code_point);
    for (std::size_t i = 0; i < CP866_HIGH.size(); ++i) {
        if (CP866_HIGH[i] == code_point) return static_cast<int>(0x80 + i);
    }
    return -1;
}

constexpr std::uint32_t cp866_to_unicode(std::uint8_t byte) {
    return byte < 0x80 ? byte : CP866_HIGH[byte - 0x80];
}

// Decodes one UTF-8 sequence at text[i], advancing i. Only the shortest form
// of a code point up to U+10FFFF that is no surrogate is accepted; a byte
// that does not begin such a sequence (an overlong form, a surrogate, a lone
// or missing continuation byte, a sequence cut by the end) decodes as
// UTF8_INVALID, which is no code point, and i moves on by that one byte.
inline constexpr std::uint32_t UTF8_INVALID = 0xFFFFFFFF;

constexpr std::uint32_t decode_utf8(const char* text, std::size_t length, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    std::uint8_t lead = byte(i);
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= length) {
        ++i;
        return UTF8_INVALID;
    }
    std::uint32_t cp = extra == 0 ? lead : (lead & (0x3Fu >> extra));
    for (int k = 1; k <= extra; ++k) {
        std::uint8_t next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xC0) != 0x80) { ++i; return UTF8_INVALID; }
        cp = (cp << 6) | (next & 0x3Fu);
    }
    // The smallest code point that needs 1, 2, 3 or 4 bytes.
    constexpr std::uint32_t SHORTEST[4] = {0, 0x80, 0x800, 0x10000};
    const bool overlong = cp < SHORTEST[extra];
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) {
        ++i;
        return UTF8_INVALID;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// Writes the UTF-8 encoding of a code point (at most U+10FFFF) to `out`,
// which has room for UTF8_LIMIT bytes; returns the number of bytes.
inline constexpr std::size_t UTF8_LIMIT = 4;
std::size_t put_utf8(std::uint32_t code_point, char* out);

template <std::size_t N>
struct Utf8Literal {
    char text[N];
    consteval Utf8Literal(const char (&source)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = source[i];
    }
};

template <Utf8Literal S>
consteval auto to_cp866() {
    std::array<char, sizeof S.text> out{};
    std::size_t o = 0;
    for (std::size_t i = 0; i + 1 < sizeof S.text;) {
        std::uint32_t cp = decode_utf8(S.text, sizeof S.text - 1, i);
        int b = cp866_from_unicode(cp);
        if (b < 0) throw "character not in code page 866";  // a compile-time error
        out[o++] = static_cast<char>(b);
    }
    out[o] = 0;
    return out;
}

template <Utf8Literal S>
inline constexpr auto cp866_storage = to_cp866<S>();

// Converts CP866 bytes to UTF-8; returns the number of bytes written to `out`
// (at most 3 per input byte), always NUL-terminated when capacity > 0.
std::size_t cp866_to_utf8(const char* in, std::size_t in_length, char* out, std::size_t capacity);

// Converts UTF-8 to CP866; a character that CP866 lacks becomes `missing`.
// Returns the number of bytes written, NUL-terminated when capacity > 0.
std::size_t utf8_to_cp866(const char* in, std::size_t in_length, char* out, std::size_t capacity, char missing = '_');

}  // namespace tov::host

// "текст"_cp866: the CP866 bytes of a UTF-8 literal, NUL-terminated.
template <tov::host::Utf8Literal S>
constexpr const char* operator""_cp866() {
    return tov::host::cp866_storage<S>.data();
}
