#include "host/process/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host/pure/console_text.h"
#include "host/base/eintr.h"
#include "host/base/end.h"
#include "host/base/output.h"

namespace tov::host {

namespace {
// The clear-screen sequence of VT100-compatible terminals, which all Linux
// terminal emulators and the console are: cursor home, then erase the screen.
constexpr const char CLEAR_SEQUENCE[] = "\x1b[H\x1b[2J";
// CP866 bytes converted per step.
constexpr std::size_t CONVERT_CHUNK = 256;
}  // namespace

LinuxConsole::LinuxConsole(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}

std::string LinuxConsole::set_charset(const Charset& charset) {
    CharsetConverter trial;
    std::string error = trial.open(charset);
    if (!error.empty()) return error;
    return converter_.open(charset);
}

namespace {
std::size_t encode_for(void* converter, std::uint32_t code_point, char* out) {
    return static_cast<CharsetConverter*>(converter)->encode(code_point, out);
}
}  // namespace

void LinuxConsole::go_unattended() {
    unattended_.emplace(output_fd_, "standard output");
    unattended_->set_encoder(encode_for, &converter_);
}

void LinuxConsole::finish_lines() {
    if (writing_) return;
    if (unattended_) unattended_->finish_line();
    if (log_ != nullptr) log_->finish_line();
}

void LinuxConsole::clear_screen() {
    if (!unattended_ && ::isatty(output_fd_)) write_raw(CLEAR_SEQUENCE, sizeof CLEAR_SEQUENCE - 1);
}

void LinuxConsole::write(const char* bytes, std::size_t count) { put(bytes, count, ConsoleBytes::Layout); }

void LinuxConsole::write_text(const char* bytes, std::size_t count) { put(bytes, count, ConsoleBytes::Text); }

void LinuxConsole::put(const char* bytes, std::size_t count, ConsoleBytes kind) {
    // Each CP866 byte becomes one character and one column, so line feeds
    // and backspaces keep their meaning after the conversion.
    writing_ = true;
    if (unattended_ || log_ != nullptr) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t c = console_character(static_cast<std::uint8_t>(bytes[i]), kind);
            if (unattended_) unattended_->put(c);
            if (log_ != nullptr) log_->put(c);
        }
    }
    char encoded[CONVERT_CHUNK * CharsetConverter::ENCODED_LIMIT];
    for (std::size_t done = unattended_ ? count : 0; done < count;) {
        std::size_t step = count - done < CONVERT_CHUNK ? count - done : CONVERT_CHUNK;
        std::size_t length = 0;
        for (std::size_t i = 0; i < step; ++i) {
            auto byte = static_cast<std::uint8_t>(bytes[done + i]);
            length += converter_.encode(console_character(byte, kind), encoded + length);
        }
        write_raw(encoded, length);
        done += step;
    }
    if (!unattended_ && count > 0) console_line_open(kind == ConsoleBytes::Text || bytes[count - 1] != '\n');
    writing_ = false;
}

void LinuxConsole::write_raw(const char* bytes, std::size_t count) {
    // The operator's screen: a terminal held with Ctrl-S or a pager holds tov
    // until it reads on (an end signal ends tov at once all the same). An
    // output that fails has nowhere to go; serving goes on.
    write_output(output_fd_, bytes, count, OUTPUT_WAIT_UNBOUNDED);
}

bool LinuxConsole::key_waiting() {
    finish_lines();
    return look_for_key();
}

bool LinuxConsole::look_for_key() {
    if (key_pending_) return true;
    if (unattended_) {
        // No keyboard: the end signal is the space bar.
        if (!end_signal_arrived()) return false;
        key_ = ' ';
        key_pending_ = true;
        return true;
    }
    if (input_ended_) return false;
    pollfd ready{input_fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    if (ready.revents & POLLNVAL) {
        input_ended_ = true;
        return false;
    }
    ssize_t n = retry_interrupted([&] { return ::read(input_fd_, &key_, 1); });
    if (n == 1) {
        key_pending_ = true;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    input_ended_ = true;  // end of input, or input that cannot be read
    return false;
}

int LinuxConsole::read_key() {
    if (!key_pending_) broken_contract("read_key with no key that key_waiting found");
    key_pending_ = false;
    return key_;
}

}  // namespace tov::host
