// The terminal's character set on Linux: the choice from the locale or from
// --charset, and the conversions between it and CP866 (iconv for the sets
// that are not built in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/pure/console_text.h"

namespace tov::host {

// The user's character set as the environment gives it (LC_ALL, LC_CTYPE,
// LANG). The program's own locale stays "C".
Charset locale_charset();

class CharsetConverter {
public:
    CharsetConverter() = default;
    ~CharsetConverter();
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    // Makes the converter ready for `charset`: "" or one line that says why
    // the set cannot be used (iconv does not know it).
    std::string open(const Charset& charset);
    const Charset& charset() const { return charset_; }

    // Writes one character in the set to `out` (room for ENCODED_LIMIT bytes)
    // and returns the number of bytes; a character the set lacks becomes '?'.
    static constexpr std::size_t ENCODED_LIMIT = 8;
    std::size_t encode(std::uint32_t code_point, char* out);

    // Converts `text`, written in the set, to CP866. "" and the bytes in
    // `out`, or why it cannot be converted: a byte sequence the set does not
    // hold, or a character that CP866 lacks (named in UTF-8).
    std::string to_cp866(const std::string& text, std::string& out);

private:
    void close();

    Charset charset_;
    void* to_set_ = nullptr;    // iconv from UTF-8 to the set, for Other
    void* from_set_ = nullptr;  // iconv from the set to UTF-8, for Other
};

}  // namespace tov::host
