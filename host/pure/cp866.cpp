#include "host/pure/cp866.h"

namespace tov::host {

std::size_t put_utf8(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

std::size_t cp866_to_utf8(const char* in, std::size_t in_length, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < in_length; ++i) {
        char encoded[UTF8_LIMIT];
        std::size_t n = put_utf8(cp866_to_unicode(static_cast<std::uint8_t>(in[i])), encoded);
        if (o + n >= capacity) break;
        for (std::size_t k = 0; k < n; ++k) out[o++] = encoded[k];
    }
    out[o] = 0;
    return o;
}

std::size_t utf8_to_cp866(const char* in, std::size_t in_length, char* out, std::size_t capacity, char missing) {
    if (capacity == 0) return 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < in_length && o + 1 < capacity;) {
        int b = cp866_from_unicode(decode_utf8(in, in_length, i));
        out[o++] = b < 0 ? missing : static_cast<char>(b);
    }
    out[o] = 0;
    return o;
}

}  // namespace tov::host
