// The console on a Linux terminal or pipe. The core writes CP866; a terminal
// whose locale speaks UTF-8 gets UTF-8. Keys come from standard input: a
// terminal in key mode, or any other input where each byte is one key.
#pragma once

#include <cstddef>

#include "host/host.h"

namespace tov::host {

enum class Charset { Cp866, Utf8 };

// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG): Utf8 when
// its codeset is UTF-8, else Cp866, which writes the bytes as they are.
// The program's own locale stays "C".
Charset locale_charset();

class LinuxConsole : public Console {
public:
    LinuxConsole(int input_fd, int output_fd, Charset charset);

    // The terminal's clear-screen sequence, only when the output is a terminal.
    void clear_screen() override;
    // Written at once, in full, converted for the character set.
    void write(const char* bytes, std::size_t count) override;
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
    void write_raw(const char* bytes, std::size_t count);

    int input_fd_;
    int output_fd_;
    Charset charset_;
    bool input_ended_ = false;
    bool key_pending_ = false;
    unsigned char key_ = 0;
};

}  // namespace tov::host
