#include "host/process/line_log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/base/end.h"
#include "host/base/output.h"
#include "host/pure/console_text.h"

namespace tov::host {

namespace {
constexpr std::uint32_t LINE_FEED = 0x0A;
constexpr std::uint32_t CARRIAGE_RETURN = 0x0D;
constexpr std::uint32_t BACKSPACE = 0x08;
// "09:05:07 ": the time with which a log line begins.
constexpr std::size_t TIME_TEXT = 9;

std::size_t utf8(void*, std::uint32_t code_point, char* out) { return put_utf8(code_point, out); }

std::time_t system_now() { return std::time(nullptr); }

bool digit(std::uint32_t c) { return c >= '0' && c <= '9'; }

bool begins_with_time(const std::u32string& line) {
    if (line.size() < TIME_TEXT) return false;
    for (std::size_t i = 0; i < TIME_TEXT - 1; ++i)
        if (i % 3 == 2 ? line[i] != ':' : !digit(line[i])) return false;
    return line[TIME_TEXT - 1] == ' ';
}
}  // namespace

LineLog::LineLog(int fd, std::string name) : fd_(fd), name_(std::move(name)), encoder_(utf8), now_(system_now) {}

void LineLog::set_encoder(Encoder encoder, void* context) {
    encoder_ = encoder;
    encoder_context_ = context;
}

void LineLog::set_clock(std::time_t (*now)()) { now_ = now; }

void LineLog::put(std::uint32_t code_point) {
    if (code_point == LINE_FEED) {
        finish_line();
        return;
    }
    if (code_point == CARRIAGE_RETURN) return;
    if (code_point == BACKSPACE) {
        if (!line_.empty()) line_.pop_back();
        return;
    }
    if (line_.empty()) started_ = now_();
    line_.push_back(code_point);
}

void LineLog::finish_line() {
    if (line_.empty()) return;
    write_line();
    line_.clear();
}

void LineLog::write_line() {
    std::tm local{};
    if (::localtime_r(&started_, &local) == nullptr) local = std::tm{};
    // "2026-12-25 ", and "09:05:07 " where the line has no time of its own.
    char stamp[32];
    std::size_t length = std::strftime(stamp, sizeof stamp, begins_with_time(line_) ? "%Y-%m-%d " : "%Y-%m-%d %H:%M:%S ", &local);
    // A line cut short before goes without its end: this one starts afresh.
    std::string bytes = torn_ ? "\n" : "";
    bytes.append(stamp, length);
    char encoded[ENCODED_LIMIT];
    for (std::uint32_t c : line_) bytes.append(encoded, encoder_(encoder_context_, c, encoded));
    bytes += '\n';

    // A log whose reader has gone (a FIFO or a pipe) must not end tov by
    // SIGPIPE: the signal is held back across the writes, and one that they
    // raised is taken before it is let through again.
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const bool broken_pipe = !write_bytes(bytes) && errno == EPIPE;
    sigset_t pending;
    if (broken_pipe && !sigismember(&before, SIGPIPE) && ::sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE)) {
        const timespec now{};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool LineLog::write_bytes(const std::string& bytes) {
    // A file that takes no more (a FIFO or pipe whose reader does not read)
    // holds a line a moment at most; while lines are being left out, a line
    // goes only if the file takes it at once, and the log picks up again
    // with the first line that it takes.
    const Written written = write_output(fd_, bytes.data(), bytes.size(), dropping_ ? 0 : OUTPUT_WAIT_MS);
    dropping_ = written.error == EAGAIN;
    if (written.count > 0) torn_ = written.error != 0;
    if (written.error == 0) return true;
    // The log is lost for this line; tov serves on, and later lines try again.
    if (!failed_) {
        failed_ = true;
        const std::string why = written.error == EAGAIN ? "nobody reads it" : std::strerror(written.error);
        write_stderr("tov: cannot write the log " + name_ + ": " + why + " (tov goes on without it)\n");
    }
    errno = written.error;
    return false;
}

}  // namespace tov::host
