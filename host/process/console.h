// The console on a Linux terminal or pipe. The core writes CP866; the
// terminal gets its own character set (UTF-8 unless the locale or --charset
// names another), with every control code that is not layout shown as the
// glyph a DOS screen showed. Keys come from standard input: a terminal in key
// mode, or any other input where each byte is one key.
//
// Unattended (a service, or standard input no terminal), the console writes
// whole dated lines (LineLog), never clears the screen and reads no keys:
// the one "key" it reports is the end, once an end signal has come. In
// either mode a log file can take a copy of every line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/process/line_log.h"
#include "host/text/charset.h"

namespace tov::host {

class LinuxConsole : public Console {
public:
    // Writes UTF-8 until set_charset chooses another set.
    LinuxConsole(int input_fd, int output_fd);

    // "" when the console now writes `charset`; else why it cannot (and it
    // keeps the set it had).
    std::string set_charset(const Charset& charset);

    // From now on the console is unattended: whole dated lines on the
    // output, no screen clear, no keys but the end signal.
    void go_unattended();
    bool unattended() const { return unattended_.has_value(); }
    // Every line also goes to `log` (which stays the caller's).
    void copy_to(LineLog* log) { log_ = log; }
    // Ends the unfinished line of the output (unattended) and of the log.
    // Called when the program waits between requests and at its end.
    void finish_lines();

    // The terminal's clear-screen sequence, only when the output is a
    // terminal and the console is attended.
    void clear_screen() override;
    // Written at once, in full, converted for the character set: line feeds,
    // carriage returns and backspaces act, other control codes are glyphs.
    void write(const char* bytes, std::size_t count) override;
    // The same, with every byte shown as a character.
    void write_text(const char* bytes, std::size_t count) override;
    // Looks for one byte of input without blocking; at the end of the input
    // it is false from then on without asking the system again. The program
    // asks between requests, so the lines are finished first.
    bool key_waiting() override;
    // The byte that key_waiting (or peek_key) found; with none found, a
    // broken contract.
    int read_key() override;
    // The key that read_key would give, left for it; -1 when none waits.
    // For a wait inside a request: the lines stay as they are.
    int peek_key() { return look_for_key() ? key_ : -1; }
    // True once the input has ended: no key can come any more.
    bool input_ended() const { return input_ended_; }

private:
    bool look_for_key();
    void put(const char* bytes, std::size_t count, ConsoleBytes kind);
    void write_raw(const char* bytes, std::size_t count);

    int input_fd_;
    int output_fd_;
    CharsetConverter converter_;
    std::optional<LineLog> unattended_;
    LineLog* log_ = nullptr;
    // Set while a write is under way: an end hook run by a signal then
    // leaves the lines alone.
    volatile bool writing_ = false;
    bool input_ended_ = false;
    bool key_pending_ = false;
    unsigned char key_ = 0;
};

}  // namespace tov::host
