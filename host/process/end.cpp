#include "host/process/end.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "host/process/eintr.h"

namespace tov::host {

namespace {
struct Hook {
    EndHook run;
    void* context;
};

// Written only outside signal handlers; a handler reads a consistent prefix
// because the count is raised after the slot is filled.
std::array<Hook, END_HOOK_LIMIT> hooks{};
volatile std::sig_atomic_t hook_count = 0;

constexpr std::array<int, 5> END_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void write_all(int fd, const char* text, std::size_t length) {
    constexpr int WRITE_STEPS = 100;  // writes of part of the text
    for (int step = 0; step < WRITE_STEPS && length > 0; ++step) {
        ssize_t n = retry_interrupted([&] { return ::write(fd, text, length); });
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void write_stderr(const char* text, std::size_t length) { write_all(STDERR_FILENO, text, length); }

namespace {
void end_by_signal(int number) {
    run_end_hooks();
    // One line for the operator, once the terminal is back; on a terminal it
    // starts on a line of its own, since a log line leaves the cursor at its end.
    constexpr char INTERRUPTED[] = "tov: interrupted\n";
    if (::isatty(STDERR_FILENO)) write_all(STDERR_FILENO, "\n", 1);
    write_all(STDERR_FILENO, INTERRUPTED, sizeof INTERRUPTED - 1);
    ::signal(number, SIG_DFL);
    ::raise(number);
    // The signal is blocked while its handler runs; it is delivered on return.
}
}  // namespace

bool on_end(EndHook hook, void* context) {
    int count = hook_count;
    if (count >= END_HOOK_LIMIT) return false;
    hooks[static_cast<std::size_t>(count)] = Hook{hook, context};
    hook_count = count + 1;
    return true;
}

void run_end_hooks() {
    for (int count = hook_count; count > 0; count = hook_count) {
        hook_count = count - 1;
        const Hook& hook = hooks[static_cast<std::size_t>(count - 1)];
        hook.run(hook.context);
    }
}

void catch_end_signals() {
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    sigemptyset(&action.sa_mask);
    for (int number : END_SIGNALS) sigaddset(&action.sa_mask, number);
    for (int number : END_SIGNALS) ::sigaction(number, &action, nullptr);
}

void release_end_signals() {
    for (int number : END_SIGNALS) ::signal(number, SIG_DFL);
}

void fail(const char* message) {
    write_all(STDERR_FILENO, "tov: ", 5);
    write_all(STDERR_FILENO, message, std::strlen(message));
    write_all(STDERR_FILENO, "\n", 1);
    run_end_hooks();
    std::exit(1);
}

}  // namespace tov::host
