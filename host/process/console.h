// The console on a Linux terminal or pipe. The core writes CP866; the
// terminal gets its own character set (UTF-8 unless the locale or --charset
// names another), with every control code that is not layout shown as the
// glyph a DOS screen showed. Keys come from standard input: a terminal in key
// mode, or any other input where each byte is one key.
#pragma once

#include <cstddef>
#include <string>

#include "host/host.h"
#include "host/text/charset.h"

namespace tov::host {

class LinuxConsole : public Console {
public:
    // Writes UTF-8 until set_charset chooses another set.
    LinuxConsole(int input_fd, int output_fd);

    // "" when the console now writes `charset`; else why it cannot (and it
    // keeps the set it had).
    std::string set_charset(const Charset& charset);

    // The terminal's clear-screen sequence, only when the output is a terminal.
    void clear_screen() override;
    // Written at once, in full, converted for the character set: line feeds,
    // carriage returns and backspaces act, other control codes are glyphs.
    void write(const char* bytes, std::size_t count) override;
    // The same, with every byte shown as a character.
    void write_text(const char* bytes, std::size_t count) override;
    // Looks for one byte of input without blocking; at the end of the input
    // it is false from then on without asking the system again.
    bool key_waiting() override;
    // The byte that key_waiting found, or -1 when there is none.
    int read_key() override;
    // The key that read_key would give, left for it; -1 when none waits.
    int peek_key() { return key_waiting() ? key_ : -1; }
    // True once the input has ended: no key can come any more.
    bool input_ended() const { return input_ended_; }

private:
    void put(const char* bytes, std::size_t count, ConsoleBytes kind);
    void write_raw(const char* bytes, std::size_t count);

    int input_fd_;
    int output_fd_;
    CharsetConverter converter_;
    bool input_ended_ = false;
    bool key_pending_ = false;
    unsigned char key_ = 0;
};

}  // namespace tov::host
