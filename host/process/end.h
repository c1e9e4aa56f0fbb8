// Every end of the program on Linux: a normal return, a fatal error found in a
// host service (the peer hung up, the port failed), SIGINT, SIGTERM, SIGHUP,
// SIGQUIT and SIGPIPE. Each end runs the same end hooks (give the terminal its
// mode back, release the port) before the process goes.
#pragma once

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

// From now on the end signals run the hooks and then end the process by the
// same signal, so its parent sees the conventional status.
void catch_end_signals();
// Gives the end signals their default actions back.
void release_end_signals();

// Writes `length` bytes of `text` to stderr, as far as it takes them
// (interrupted writes are made again, a bounded number of times); safe in a
// signal handler. Every line tov writes on stderr goes through it.
void write_stderr(const char* text, std::size_t length);
inline void write_stderr(const std::string& text) { write_stderr(text.data(), text.size()); }

// Writes "tov: <message>" as one line on stderr, runs the hooks and exits
// with status 1.
[[noreturn]] void fail(const char* message);

}  // namespace tov::host
