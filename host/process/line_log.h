// Console output as whole, dated lines: for a log file (--log) and for the
// console of an unattended tov, whose output goes to a journal or a file
// rather than to a screen. The console's characters come in one at a time;
// a line feed ends a line, a backspace takes back the character before it
// (the progress counters), a carriage return is dropped. Each line goes out
// once, as "2026-12-25 09:05:07 text": a log line's own time of day gets the
// date put before it, any other line gets the date and the time at which its
// first character came. Empty lines are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace tov::host {

class LineLog {
public:
    // How a character is written: to `out`, with room for ENCODED_LIMIT
    // bytes; returns the number of bytes.
    using Encoder = std::size_t (*)(void* context, std::uint32_t code_point, char* out);
    static constexpr std::size_t ENCODED_LIMIT = 8;

    // Lines go to `fd` in UTF-8; `name` names it in the one stderr line that
    // says its first failed write. A line that `fd` cannot take within a
    // moment (OUTPUT_WAIT_MS) is left out, and so is every line after it
    // that `fd` cannot take at once, until one goes; a line cut short is
    // ended by the next line that goes.
    LineLog(int fd, std::string name);

    // Another encoding than UTF-8 (the console's character set).
    void set_encoder(Encoder encoder, void* context);
    // The clock that stamps the lines (the system's local time by default).
    void set_clock(std::time_t (*now)());

    void put(std::uint32_t code_point);
    // Writes the line under way, if it has any text, as a whole line; what
    // comes after it before the next line feed starts a line of its own.
    // Called whenever tov waits between requests, and at its end.
    void finish_line();

    // True once a write has failed (said once on stderr; the log goes on).
    bool failed() const { return failed_; }

private:
    void stamp();
    void write_line();
    // Writes the bytes of one line. False when they could not all be
    // written (errno tells why: EAGAIN when nobody took them).
    bool write_bytes(const std::string& bytes);

    int fd_;
    std::string name_;
    Encoder encoder_ = nullptr;
    void* encoder_context_ = nullptr;
    std::time_t (*now_)() = nullptr;
    std::u32string line_;
    std::time_t started_ = 0;  // when the line's first character came
    bool failed_ = false;
    bool dropping_ = false;  // the last line was left out: the file took nothing
    bool torn_ = false;      // the last line that went went only in part
};

}  // namespace tov::host
