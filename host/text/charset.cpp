/*
 * Converts text between the character set of the locale, Unicode and CP866. locale_charset picks
 * the set from the environment, and open prepares a converter for it, with a pair of iconv handles
 * only when the set is neither UTF-8 nor CP866. encode then turns one code point into bytes of
 * that set, putting '?' for what it lacks, while to_cp866 is strict and goes through UTF-8,
 * refusing the whole text at the first character without a CP866 byte.
 */
#include "host/text/charset.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "host/pure/cp866.h"

namespace tov::host {

namespace {
const iconv_t NO_ICONV = reinterpret_cast<iconv_t>(-1);
constexpr char MISSING = '?';
// Bytes of UTF-8 taken from iconv per step when an argument is read.
constexpr std::size_t CONVERT_CHUNK = 256;

// iconv_open reports failure as -1, while the members hold null for no handle; this maps one to
// the other.
iconv_t handle(void* h) { return h == nullptr ? NO_ICONV : static_cast<iconv_t>(h); }

// UTF-8 to CP866, strictly: true, or false with `bad` the character that
// CP866 lacks (UTF8_INVALID for bytes that are not UTF-8).
bool utf8_text_to_cp866(const std::string& utf8, std::string& out, std::uint32_t& bad) {
    out.clear();
    // The loop has no step of its own: decode_utf8 moves i past each character.
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t cp = decode_utf8(utf8.data(), utf8.size(), i);
        int b = cp == UTF8_INVALID ? -1 : cp866_from_unicode(cp);
        if (b < 0) {
            bad = cp;
            return false;
        }
        out += static_cast<char>(b);
    }
    return true;
}
}  // namespace

Charset locale_charset() {
    // Both results are copied into strings because a later setlocale call may overwrite the
    // storage they point to.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    const char* codeset = nullptr;
    std::string found;
    if (std::setlocale(LC_ALL, "") != nullptr) {
        found = nl_langinfo(CODESET);
        codeset = found.c_str();
    }
    // The locale belongs to the whole process, so the previous one is put back before returning.
    std::setlocale(LC_ALL, previous.c_str());
    return choose_charset(codeset, std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
}

CharsetConverter::~CharsetConverter() { close(); }

void CharsetConverter::close() {
    if (to_set_ != nullptr) ::iconv_close(handle(to_set_));
    if (from_set_ != nullptr) ::iconv_close(handle(from_set_));
    to_set_ = nullptr;
    from_set_ = nullptr;
}

std::string CharsetConverter::open(const Charset& charset) {
    close();
    charset_ = charset;
    if (charset.kind != Charset::Kind::Other) return "";
    iconv_t to = ::iconv_open(charset.name.c_str(), "UTF-8");
    iconv_t from = ::iconv_open("UTF-8", charset.name.c_str());
    // One direction may have opened though the other failed, so whichever handle is real is closed
    // here.
    if (to == NO_ICONV || from == NO_ICONV) {
        if (to != NO_ICONV) ::iconv_close(to);
        if (from != NO_ICONV) ::iconv_close(from);
        charset_ = Charset{};
        return "character set " + charset.name + " is unknown to this system (iconv -l lists the known ones)";
    }
    to_set_ = to;
    from_set_ = from;
    return "";
}

// Returns the number of bytes written to out, with no NUL after them; out needs room for
// ENCODED_LIMIT bytes.
std::size_t CharsetConverter::encode(std::uint32_t code_point, char* out) {
    switch (charset_.kind) {
    case Charset::Kind::Utf8:
        return put_utf8(code_point, out);
    case Charset::Kind::Cp866: {
        int b = cp866_from_unicode(code_point);
        out[0] = b < 0 ? MISSING : static_cast<char>(b);
        return 1;
    }
    case Charset::Kind::Other:
        break;
    }
    char utf8[UTF8_LIMIT];
    std::size_t in_left = put_utf8(code_point, utf8);
    char* in = utf8;
    char* o = out;
    std::size_t out_left = ENCODED_LIMIT;
    iconv_t to = handle(to_set_);
    if (::iconv(to, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) {
        ::iconv(to, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        out[0] = MISSING;
        return 1;
    }
    return static_cast<std::size_t>(o - out);
}

std::string CharsetConverter::to_cp866(const std::string& text, std::string& out) {
    std::string utf8;
    switch (charset_.kind) {
    case Charset::Kind::Cp866:
        out = text;
        return "";
    case Charset::Kind::Utf8:
        utf8 = text;
        break;
    case Charset::Kind::Other: {
        iconv_t from = handle(from_set_);
        ::iconv(from, nullptr, nullptr, nullptr, nullptr);
        char* in = const_cast<char*>(text.data());
        std::size_t in_left = text.size();
        // Each step converts what fits in the chunk; a bounded number of
        // steps covers the whole text (a character takes at most 4 bytes).
        const std::size_t step_limit = text.size() + 2;
        for (std::size_t step = 0; step < step_limit; ++step) {
            char chunk[CONVERT_CHUNK];
            char* o = chunk;
            std::size_t out_left = sizeof chunk;
            // A full chunk gives E2BIG with in and in_left already moved on, so the next step
            // resumes there: 600 ASCII bytes take steps of 256, 256 and 88. Empty text passes
            // nullptr, converts nothing and ends the loop at once.
            std::size_t result = ::iconv(from, in_left == 0 ? nullptr : &in, &in_left, &o, &out_left);
            utf8.append(chunk, static_cast<std::size_t>(o - chunk));
            if (result != static_cast<std::size_t>(-1)) {
                if (in_left == 0) break;
                continue;
            }
            // Any other error means a bad sequence or one cut off at the end of the text.
            if (errno != E2BIG) return "is not valid " + charset_.name;
        }
        break;
    }
    }
    std::uint32_t bad = 0;
    // On failure out may hold the characters before the bad one, so callers must go by the
    // returned message.
    if (utf8_text_to_cp866(utf8, out, bad)) return "";
    if (bad == UTF8_INVALID) return "is not valid UTF-8";
    // The character as the terminal shows it.
    char shown[ENCODED_LIMIT];
    return "holds '" + std::string(shown, encode(bad, shown)) + "', which code page 866 lacks";
}

}  // namespace tov::host
