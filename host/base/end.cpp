#include "host/base/end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "host/base/output.h"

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
// The signals that end a service in order.
constexpr std::array<int, 3> ORDERLY_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t orderly_mode = 0;
volatile std::sig_atomic_t end_signals_seen = 0;
// Whether stderr goes where the console writes, and whether the console's
// last line is unfinished there.
volatile std::sig_atomic_t stderr_shared = 0;
volatile std::sig_atomic_t line_open = 0;

// stderr as far as it takes the text: on a terminal it is waited for as
// long as it needs; in orderly mode (tov as a service) a moment at most, so
// that a journal or pipe that does not read holds up neither serving nor
// the end.
void write_all(int fd, const char* text, std::size_t length) {
    write_output(fd, text, length, orderly_mode != 0 ? OUTPUT_WAIT_MS : OUTPUT_WAIT_UNBOUNDED);
}

}  // namespace

void write_stderr(const char* text, std::size_t length) {
    if (stderr_shared && line_open) {
        line_open = 0;
        write_all(STDERR_FILENO, "\n", 1);
    }
    write_all(STDERR_FILENO, text, length);
}

void share_stderr_with(int fd) {
    struct stat console {};
    struct stat error {};
    stderr_shared = ::fstat(fd, &console) == 0 && ::fstat(STDERR_FILENO, &error) == 0 &&
                    console.st_dev == error.st_dev && console.st_ino == error.st_ino;
}

void console_line_open(bool open) { line_open = open ? 1 : 0; }

bool end_signal_arrived() { return end_signals_seen > 0; }

const volatile std::sig_atomic_t& end_signal_flag() { return end_signals_seen; }

namespace {
bool orderly(int number) {
    for (int s : ORDERLY_SIGNALS)
        if (s == number) return orderly_mode != 0;
    return false;
}

void end_by_signal(int number) {
    if (orderly(number) && end_signals_seen == 0) {
        end_signals_seen = 1;  // the program ends at its next look at the keyboard
        return;
    }
    run_end_hooks();
    // One line for the operator, once the terminal is back.
    constexpr char INTERRUPTED[] = "tov: interrupted\n";
    write_stderr(INTERRUPTED, sizeof INTERRUPTED - 1);
    if (orderly(number)) ::_exit(0);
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

void catch_end_signals(EndSignals mode) {
    orderly_mode = mode == EndSignals::orderly ? 1 : 0;
    end_signals_seen = 0;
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
    // The hooks first: the console's last line and the terminal's mode are
    // back before the message.
    run_end_hooks();
    write_stderr("tov: ", 5);
    write_all(STDERR_FILENO, message, std::strlen(message));
    write_all(STDERR_FILENO, "\n", 1);
    std::exit(1);
}

}  // namespace tov::host
