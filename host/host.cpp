/*
 * Sends formatted text and time-stamped notes to a console, and ends the program on a broken
 * contract. print cuts a format into literal runs, which go out through write, and conversions,
 * which format_one renders for write_text. ConsoleNoteLog builds on print, time_text and put_char
 * while it has a console. Without one it queues notes in a fixed array, which open() replays in
 * order.
 */
#include "host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tov::host {
namespace {
class NoNotes : public NoteLog {
public:
    void note(const char*) override {}
    void end_notes() override {}
};
}  // namespace

NoteLog& no_notes() {
    static NoNotes nowhere;  // keeps nothing: one serves every service
    return nowhere;
}

void ConsoleNoteLog::open(Console& console, Clock& clock) {
    // Both pointers are set before the replay, because note() tests console_: were it still null,
    // each replayed note would be queued again instead of printed.
    console_ = &console;
    clock_ = &clock;
    for (std::size_t i = 0; i < waiting_count_; ++i) {
        note(waiting_[i].text);
        if (waiting_[i].ends_line) end_notes();
    }
    // Emptied only after the replay has read the entries, so that a later close() and open() do
    // not say them twice.
    waiting_count_ = 0;
    if (dropped_ > 0) {
        print(console, "\n%s notes that came while the log was closed and found no room to wait: %zu\n", time_text(clock).text,
              dropped_);
        dropped_ = 0;
    }
}

void ConsoleNoteLog::close() {
    console_ = nullptr;
    clock_ = nullptr;
}

void ConsoleNoteLog::note(const char* text) {
    if (console_ != nullptr) {
        // The TimeText is a temporary that lives until the whole print call ends, so its text
        // pointer stays valid there.
        print(*console_, "\n%s %s", time_text(*clock_).text, text);
        return;
    }
    // A text of 511 characters still fits, since its NUL takes the last of the 512 bytes; one of
    // 512 is dropped.
    if (waiting_count_ == NOTES_WAITING || std::strlen(text) >= NOTE_TEXT_LIMIT) {
        ++dropped_;
        last_kept_ = false;
        return;
    }
    last_kept_ = true;
    Waiting& waiting = waiting_[waiting_count_++];
    std::memcpy(waiting.text, text, std::strlen(text) + 1);
    waiting.ends_line = false;
}

void ConsoleNoteLog::end_notes() {
    if (console_ != nullptr) {
        put_char(*console_, '\n');
    } else if (waiting_count_ > 0 && last_kept_) {
        // The line end belongs to the last note said. If that one was dropped, last_kept_ is false
        // and the older note at the end of the queue is not marked in its place.
        waiting_[waiting_count_ - 1].ends_line = true;
    }
}

namespace {
constexpr std::size_t DIRECTIVE_LIMIT = 32;  // "%-08.3ld" and the like
constexpr std::size_t CONVERSION_TEXT_LIMIT = 1024;  // every conversion the core makes is far shorter

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Formats one conversion `directive` ("%5u") of kind `conversion` with `longs`
// 'l's, taking its argument from `args`. Returns the length in `text`.
std::size_t format_one(const char* directive, char conversion, int longs, va_list& args, char* text, std::size_t size) {
    int n = 0;
    switch (conversion) {
    case 'd':
    case 'i':
        // The type given to va_arg must match what the directive makes snprintf read, so `longs`
        // selects both.
        n = longs == 0   ? std::snprintf(text, size, directive, va_arg(args, int))
            : longs == 1 ? std::snprintf(text, size, directive, va_arg(args, long))
                         : std::snprintf(text, size, directive, va_arg(args, long long));
        break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        n = longs == 0   ? std::snprintf(text, size, directive, va_arg(args, unsigned))
            : longs == 1 ? std::snprintf(text, size, directive, va_arg(args, unsigned long))
                         : std::snprintf(text, size, directive, va_arg(args, unsigned long long));
        break;
    case 'c':
        n = std::snprintf(text, size, directive, va_arg(args, int));
        break;
    case 's':
        n = std::snprintf(text, size, directive, va_arg(args, const char*));
        break;
    default:
        n = 0;  // not a conversion the core uses; it shows nothing
        break;
    }
    if (n < 0) return 0;
    // snprintf returns the length the full text would have had. With size 1024, a result of 1500
    // means 1023 characters and a NUL were stored, so 1023 is returned.
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}
#pragma GCC diagnostic pop
}  // namespace

void print(Console& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* literal = format;
    const char* p = format;
    while (*p != 0) {
        if (*p != '%') {
            ++p;
            continue;
        }
        // The literal run before the '%' goes out first, which keeps the output in the format's
        // order.
        if (p > literal) out.write(literal, static_cast<std::size_t>(p - literal));
        const char* directive_start = p++;
        if (*p == '%') {
            // p stands on the second '%', which is written as layout and takes no argument.
            out.write(p, 1);
            literal = ++p;
            continue;
        }
        while (is_flag(*p)) ++p;
        while (is_digit(*p)) ++p;
        if (*p == '.') {
            ++p;
            while (is_digit(*p)) ++p;
        }
        int longs = 0;
        while (*p == 'h') ++p;  // the argument comes promoted to int all the same
        if (*p == 'z') {        // size_t is unsigned long on Linux
            longs = 1;
            ++p;
        }
        while (*p == 'l' && longs < 2) {
            ++longs;
            ++p;
        }
        const char conversion = *p;
        // A format that ends inside a directive leaves p on the NUL, so the outer loop stops there
        // and does not run past the end.
        if (conversion != 0) ++p;
        literal = p;
        char directive[DIRECTIVE_LIMIT];
        auto directive_length = static_cast<std::size_t>(p - directive_start);
        // At most 31 characters are copied, which leaves a byte for the NUL.
        if (directive_length < sizeof directive) {
            std::memcpy(directive, directive_start, directive_length);
            directive[directive_length] = 0;
        } else {
            // Flags and width too long to keep: the bare conversion still takes its argument.
            std::snprintf(directive, sizeof directive, "%%%.*s%c", longs, "ll", conversion);
        }
        char text[CONVERSION_TEXT_LIMIT];
        std::size_t length = format_one(directive, conversion, longs, args, text, sizeof text);
        if (length > 0) out.write_text(text, length);
    }
    if (p > literal) out.write(literal, static_cast<std::size_t>(p - literal));
    va_end(args);
}

void put_char(Console& console, char c) { console.write(&c, 1); }

TimeText time_text(Clock& clock) {
    TimeOfDay t = clock.time_of_day();
    auto two = [](char* at, int value) {
        // The remainder keeps each half a single digit: 9 gives "09" and 45 gives "45".
        at[0] = static_cast<char>('0' + (value / 10) % 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    TimeText out{};
    two(out.text, t.hours);
    out.text[2] = ':';
    two(out.text + 3, t.minutes);
    out.text[5] = ':';
    two(out.text + 6, t.seconds);
    out.text[8] = 0;
    return out;
}

void broken_contract(const char* what) {
    std::fputs("tov: ", stderr);
    std::fputs(what, stderr);
    std::fputs("\n", stderr);
    // abort() runs no destructors or atexit handlers, so the message is written before it.
    std::abort();
}

}  // namespace tov::host
