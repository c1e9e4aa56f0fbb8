#include "host/pure/dos_names.h"

#include <cstring>

namespace tov::host {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_prefix(const char* path) {
    char c = path[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

// The start of the last component of `path`.
const char* last_component(const char* path) {
    const char* start = is_drive_prefix(path) ? path + 2 : path;
    for (const char* p = start; *p != 0; ++p) {
        if (is_separator(*p)) start = p + 1;
    }
    return start;
}

// The length of `text` without its trailing blanks.
std::size_t length_without_blanks(const char* text, std::size_t length) {
    while (length > 0 && text[length - 1] == ' ') --length;
    return length;
}

// The position of the last dot among the first `length` characters, or `length`.
std::size_t last_dot(const char* text, std::size_t length) {
    for (std::size_t i = length; i > 0; --i) {
        if (text[i - 1] == '.') return i - 1;
    }
    return length;
}

// One part of a name against one part of a mask.
bool match_part(const char* mask, std::size_t mask_length, const char* name, std::size_t name_length) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < mask_length; ++i) {
        char m = mask[i];
        if (m == '*') return true;
        if (m == '?') {
            if (j < name_length) ++j;  // one character, or the end of the part
            continue;
        }
        if (j >= name_length || dos_upper(m) != dos_upper(name[j])) return false;
        ++j;
    }
    return j == name_length;
}

// Appends the characters of text[0..length) that belong in a short name.
std::size_t short_name_chars(const char* text, std::size_t length, char* out, std::size_t room) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length && n < room; ++i) {
        char c = text[i];
        if (c == ' ' || c == '.') continue;
        out[n++] = is_dos_name_char(c) ? dos_upper(c) : '_';
    }
    return n;
}

}  // namespace

void split_path(const char* path, char* name, char* extension) {
    const char* component = last_component(path);
    std::size_t length = length_without_blanks(component, std::strlen(component));
    std::size_t dot = last_dot(component, length);

    std::size_t name_length = dot < DOS_NAME_LENGTH ? dot : DOS_NAME_LENGTH;
    std::memcpy(name, component, name_length);
    name[name_length] = 0;

    std::size_t extension_length = length - dot;  // the dot included; 0 without one
    if (extension_length > DOS_EXTENSION_LENGTH + 1) extension_length = DOS_EXTENSION_LENGTH + 1;
    std::memcpy(extension, component + dot, extension_length);
    extension[extension_length] = 0;
}

std::size_t directory_prefix_length(const char* path) {
    return static_cast<std::size_t>(last_component(path) - path);
}

char dos_upper(char c) {
    auto u = static_cast<std::uint8_t>(c);
    if (u >= 'a' && u <= 'z') return static_cast<char>(u - 0x20);
    if (u >= 0xA0 && u <= 0xAF) return static_cast<char>(u - 0x20);  // а..п
    if (u >= 0xE0 && u <= 0xEF) return static_cast<char>(u - 0x50);  // р..я
    if (u >= 0xF0 && u <= 0xF7 && (u & 1) != 0) return static_cast<char>(u - 1);  // ё є ї ў
    return c;
}

bool is_dos_name_char(char c) {
    auto u = static_cast<std::uint8_t>(c);
    if (u <= 0x20 || u == 0x7F) return false;
    return std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

std::string dos_folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = dos_upper(c);
    return out;
}

bool is_received_name_char(char c) { return is_dos_name_char(c) && std::strchr("^{}~", c) == nullptr; }

char received_name_char(std::uint8_t code) {
    const auto c = static_cast<char>(code);
    return is_received_name_char(c) ? c : '_';
}

bool is_8_3_name(const char* name) {
    std::size_t length = std::strlen(name);
    std::size_t dot = last_dot(name, length);
    if (dot == 0 || dot > DOS_NAME_LENGTH) return false;
    if (dot < length && (length - dot - 1 == 0 || length - dot - 1 > DOS_EXTENSION_LENGTH)) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (i != dot && !is_dos_name_char(name[i])) return false;
    }
    return true;
}

bool match_mask(const char* mask, const char* name) {
    std::size_t mask_length = std::strlen(mask);
    std::size_t mask_dot = last_dot(mask, mask_length);
    std::size_t name_length = std::strlen(name);
    std::size_t name_dot = last_dot(name, name_length);

    std::size_t mask_name = mask_dot < DOS_NAME_LENGTH ? mask_dot : DOS_NAME_LENGTH;
    const char* mask_extension = mask_dot < mask_length ? mask + mask_dot + 1 : mask + mask_length;
    std::size_t mask_extension_length = static_cast<std::size_t>(mask + mask_length - mask_extension);
    if (mask_extension_length > DOS_EXTENSION_LENGTH) mask_extension_length = DOS_EXTENSION_LENGTH;

    const char* name_extension = name_dot < name_length ? name + name_dot + 1 : name + name_length;
    std::size_t name_extension_length = static_cast<std::size_t>(name + name_length - name_extension);

    return match_part(mask, mask_name, name, name_dot) &&
           match_part(mask_extension, mask_extension_length, name_extension, name_extension_length);
}

bool make_short_name(const char* long_name, std::uint32_t number, char* out) {
    if (number == 0 || number > SHORT_NAME_NUMBER_LIMIT) return false;
    char digits[8];
    std::size_t digit_count = 0;
    for (std::uint32_t n = number; n != 0 && digit_count < sizeof digits; n /= 10) {
        digits[digit_count++] = static_cast<char>('0' + n % 10);
    }

    std::size_t length = std::strlen(long_name);
    std::size_t dot = last_dot(long_name, length);
    if (dot == 0) dot = length;  // a leading dot starts no extension

    std::size_t room = DOS_NAME_LENGTH - 1 - digit_count;
    std::size_t n = short_name_chars(long_name, dot, out, room);
    if (n == 0) out[n++] = '_';
    out[n++] = '~';
    while (digit_count > 0) out[n++] = digits[--digit_count];

    if (dot < length) {
        char extension[DOS_EXTENSION_LENGTH];
        std::size_t e = short_name_chars(long_name + dot + 1, length - dot - 1, extension, DOS_EXTENSION_LENGTH);
        if (e > 0) {
            out[n++] = '.';
            std::memcpy(out + n, extension, e);
            n += e;
        }
    }
    out[n] = 0;
    return true;
}

void shorten_path(char* path, std::size_t room) {
    constexpr std::size_t DRIVE = 3;
    constexpr const char* MARK = "...";
    constexpr std::size_t MARK_LENGTH = 3;
    const std::size_t length = std::strlen(path);
    if (length <= room) return;
    if (room < DRIVE + MARK_LENGTH + 1) {
        path[room] = 0;
        return;
    }
    std::size_t tail = room - DRIVE - MARK_LENGTH;
    const char* from = path + length - tail;
    if (const void* slash = std::memchr(from, '\\', tail)) {
        tail -= static_cast<std::size_t>(static_cast<const char*>(slash) - from);
        from = static_cast<const char*>(slash);
    }
    std::memmove(path + DRIVE + MARK_LENGTH, from, tail + 1);
    std::memcpy(path + DRIVE, MARK, MARK_LENGTH);
}

}  // namespace tov::host
