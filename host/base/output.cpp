#include "host/base/output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "host/base/end.h"

namespace tov::host {

namespace {
std::int64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// The bound of a write, tightened to a moment once an end signal has come.
int bound_of(int wait_ms) {
    if (end_signal_arrived() && (wait_ms < 0 || wait_ms > OUTPUT_WAIT_MS)) return OUTPUT_WAIT_MS;
    return wait_ms;
}

// Waits until `fd` has room or `left_ms` have passed (none left: only a
// look; negative: no bound): 1 with room, 0 without, -1 with errno set.
int wait_for_room(int fd, std::int64_t left_ms) {
    pollfd ready{fd, POLLOUT, 0};
    return ::poll(&ready, 1, left_ms < 0 ? -1 : static_cast<int>(left_ms));
}
}  // namespace

Written write_output(int fd, const char* bytes, std::size_t count, int wait_ms) {
    const std::int64_t start = monotonic_ms();
    int blocks = -1;  // whether `fd` blocks: looked up when a bound first applies
    Written written;
    auto stop = [&written](int error) {
        written.error = error;
        return written;
    };
    while (written.count < count) {
        const int bound = bound_of(wait_ms);
        std::int64_t left_ms = -1;
        if (bound >= 0) left_ms = std::max<std::int64_t>(0, bound - (monotonic_ms() - start));
        // With a bound, a descriptor that blocks is written only where poll
        // has found room, a piece that a pipe takes whole at a time; one that
        // does not block is written at once and waited for when it is full.
        if (bound >= 0 && blocks < 0) blocks = (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 ? 1 : 0;
        const bool look_first = bound >= 0 && blocks == 1;
        if (look_first) {
            const int room = wait_for_room(fd, left_ms);
            if (room == 0) return stop(EAGAIN);
            if (room < 0 && errno != EINTR) return stop(errno);
            if (room < 0) continue;  // a signal: the bound is looked at again
        }
        const std::size_t rest = count - written.count;
        const ssize_t n = ::write(fd, bytes + written.count, look_first ? std::min<std::size_t>(rest, PIPE_BUF) : rest);
        if (n > 0) {
            written.count += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (left_ms == 0) return stop(EAGAIN);
            if (!look_first && wait_for_room(fd, left_ms) == 0) return stop(EAGAIN);
        } else if (!(n < 0 && errno == EINTR)) {
            return stop(n < 0 ? errno : ENOSPC);
        }
    }
    return written;
}

}  // namespace tov::host
