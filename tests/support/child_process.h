// Runs a built program (tov, tov-peer) as a user would: with arguments, an
// environment, a working directory and a pipe (or a given terminal) on its
// standard input; collects standard output, standard error and the way it
// ended. Every wait has a bound in milliseconds; nothing sleeps.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tov::test {

// Bounds for waiting on a child; generous, since a loaded machine is slow.
inline constexpr int CHILD_OUTPUT_WAIT_MS = 20'000;
inline constexpr int CHILD_END_WAIT_MS = 20'000;

// This process's environment without the locale variables (LANG, LANGUAGE,
// LC_*), then `settings` ("NAME=value") added.
std::vector<std::string> child_environment(const std::vector<std::string>& settings);

struct ChildEnd {
    bool ended = false;    // false: the bound passed and the child was killed
    int exit_status = -1;  // when it exited
    int signal = 0;        // when a signal ended it
};

class ChildProcess {
public:
    // Starts `program` with `arguments` (argv[0] is the program's path).
    // `stdin_fd` >= 0 is used as standard input instead of a pipe.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& working_dir = "",
                 int stdin_fd = -1);
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool write_stdin(std::string_view text);
    void close_stdin();

    // Collects output until standard output contains `text`; false when the
    // bound passed or the output ended without it.
    bool wait_for_stdout(std::string_view text, int timeout_ms = CHILD_OUTPUT_WAIT_MS);
    // The same for standard error.
    bool wait_for_stderr(std::string_view text, int timeout_ms = CHILD_OUTPUT_WAIT_MS);
    // Waits for the child to end, collecting the rest of its output; kills
    // it when the bound passes.
    ChildEnd wait(int timeout_ms = CHILD_END_WAIT_MS);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // One round of polling; false when nothing more can come before the bound.
    bool collect(int timeout_ms);
    void reap(int options);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_;
    std::string err_;
    bool reaped_ = false;
    ChildEnd end_;
};

// Runs `program` to its end with `input` on standard input (then end of input).
struct ChildRun {
    ChildEnd end;
    std::string out;
    std::string err;
};
ChildRun run_child(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string& input = "",
                   const std::string& working_dir = "");

// The lines of `text` (split at '\n'; a last line without one counts).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace tov::test
