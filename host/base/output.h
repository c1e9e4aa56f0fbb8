// Writing to a descriptor whose reader may be slow or stuck: standard output,
// stderr and the log file. A pipe, a FIFO, a socket (the journal) or a
// terminal held with Ctrl-S takes nothing while its reader does not read;
// how long a write may wait for it is the caller's choice, and serving the
// Spectrum or ending in order never waits behind it for long.
#pragma once

#include <cstddef>

namespace tov::host {

// How long an output that takes no more may hold a write: a moment, after
// which what is left of the write is left out.
inline constexpr int OUTPUT_WAIT_MS = 100;
// The wait of the operator's own screen: as long as its reader needs.
inline constexpr int OUTPUT_WAIT_UNBOUNDED = -1;

struct Written {
    std::size_t count = 0;  // bytes written
    int error = 0;          // 0: all of them; EAGAIN: the reader took no more within the wait; else errno
};

// Writes `count` bytes to `fd`, waiting for the reader at most `wait_ms` in
// all (0: only what it takes at once; OUTPUT_WAIT_UNBOUNDED: no bound). Once
// an end signal has come in orderly mode, no write waits longer than
// OUTPUT_WAIT_MS. With a bound, each piece is written only when poll finds
// room for it, at most PIPE_BUF bytes at a time, so that a descriptor in
// blocking mode (standard output, which tov shares with its parent and its
// commands and so leaves as it is) takes it without blocking. A signal
// handler may call it.
Written write_output(int fd, const char* bytes, std::size_t count, int wait_ms);

}  // namespace tov::host
