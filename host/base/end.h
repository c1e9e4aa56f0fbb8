// Every end of the program on Linux: a normal return, a fatal error found in a
// host service (the peer hung up, the port failed), SIGINT, SIGTERM, SIGHUP,
// SIGQUIT and SIGPIPE. Each end runs the same end hooks (give the terminal its
// mode back, release the port) before the process goes.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace tov::host {

// A hook must be safe in a signal handler and harmless when run twice.
using EndHook = void (*)(void* context);

inline constexpr int END_HOOK_LIMIT = 8;

// Adds a hook; hooks run in the reverse order of their adding. False when
// END_HOOK_LIMIT hooks are in place already.
bool on_end(EndHook hook, void* context);

// Runs every hook once and forgets them.
void run_end_hooks();

// How SIGINT, SIGTERM and SIGHUP end tov.
enum class EndSignals {
    // At once: the hooks run and the process ends by the same signal, so its
    // parent sees the conventional status (tov on a terminal).
    immediate,
    // In order: the first one is only noted (end_signal_arrived), and the
    // program ends its own way, with status 0, at its next look at the
    // keyboard; a second one runs the hooks and exits with status 0 at once
    // (tov as a service).
    orderly,
};

// From now on the end signals end the program as `mode` says; SIGQUIT and
// SIGPIPE always end it at once.
void catch_end_signals(EndSignals mode = EndSignals::immediate);
// True once an end signal has come in orderly mode. Safe in a signal handler.
bool end_signal_arrived();
// The same as the flag itself, non-zero once an end signal has come in
// orderly mode, for a port that looks at it on every operation.
const volatile std::sig_atomic_t& end_signal_flag();
// Gives the end signals their default actions back.
void release_end_signals();

// Writes `length` bytes of `text` to stderr, as far as it takes them: on a
// terminal as long as it needs, in orderly mode for a moment at most
// (write_output); safe in a signal handler. Every line tov writes on stderr goes through it. Where
// stderr is the console's own terminal or file and the console's line is
// unfinished (a log line leaves the cursor at its end), a line feed comes
// first, so that the text starts a line of its own.
void write_stderr(const char* text, std::size_t length);
inline void write_stderr(const std::string& text) { write_stderr(text.data(), text.size()); }

// The console's side of that: `fd` is where the console writes (stderr is
// compared with it once, here), and then whether its last byte ended a line.
void share_stderr_with(int fd);
void console_line_open(bool open);

// Runs the hooks, writes "tov: <message>" as one line on stderr and exits
// with status 1.
[[noreturn]] void fail(const char* message);

}  // namespace tov::host
