/*
 * Starts a child on pipes and gathers its output through one poll step. The constructor keeps the
 * parent's pipe ends and a pidfd; collect() polls stdout, stderr and the pidfd together, and the
 * wait functions repeat it until their deadline. Output piles up in out_ and err_, so waiting for
 * one stream also empties the other and the child does not stall on a full pipe meanwhile. reap()
 * records the end, and reaped_ then keeps wait() and the destructor from signalling a pid that may
 * already belong to another process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tov::test {

namespace {
using Clock = std::chrono::steady_clock;

// Cuts to whole milliseconds, so 0.4 ms left counts as passed. Never negative, because poll()
// takes a negative timeout as "wait for ever".
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool is_locale_variable(const std::string& setting) {
    return setting.rfind("LANG=", 0) == 0 || setting.rfind("LANGUAGE=", 0) == 0 || setting.rfind("LC_", 0) == 0;
}

// Reads what is there without blocking; false at the end of the stream.
bool drain(int& fd, std::string& into) {
    // At most 64 x 4096 = 262144 bytes per call, so a child that writes without pause cannot hold
    // the caller here past its deadline.
    constexpr int READS_PER_ROUND = 64;
    char buffer[4096];
    for (int i = 0; i < READS_PER_ROUND; ++i) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        ::close(fd);
        // End of stream or a real read error: the caller's descriptor itself becomes -1, which the
        // wait functions read as "ended" and poll() skips.
        fd = -1;
        return false;
    }
    // The limit was reached with the stream still open; the next poll reports whatever is left at
    // once.
    return true;
}
}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& settings) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!is_locale_variable(*entry)) environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const std::string& working_dir,
                           int stdin_fd) {
    // A child that has ended must not kill the test through its stdin pipe.
    ::signal(SIGPIPE, SIG_IGN);
    // A test run without standard streams would hand their numbers to the
    // pipes below, and a pipe already on 0, 1 or 2 would not reach the child.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
    // Stays -1 when stdin_fd is given; stdin_ is then -1 too, write_stdin() returns false and
    // close_stdin() does nothing.
    int in[2] = {-1, -1};
    int out[2];
    int err[2];
    // The dup2 copies made below do not inherit O_CLOEXEC, so the child keeps just those.
    // Otherwise it would hold a write end of its own stdin and never see the end of input.
    if ((stdin_fd < 0 && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd >= 0 ? stdin_fd : in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Changes the directory in the child only; the test's own stays as it is.
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    // An ignored SIGPIPE would survive the exec, so every signal goes back to its default and the
    // mask is emptied. Both sets count only with the flags passed to setflags below.
    sigfillset(&defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text = arguments;
    argv_text.insert(argv_text.begin(), program);
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete: a later insertion could move the
    // strings. The copies must live until posix_spawn returns.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment;
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Returns the error number itself and does not report through errno.
    int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop the child's ends, or its reads from stdout and stderr would never reach
    // the end of the stream.
    if (in[0] >= 0) ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
    // A pidfd turns readable when the child ends, so one poll can watch for that and for output.
    // If the call fails it is -1, and wait() falls back to waitpid.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    for (int fd : {stdin_, stdout_, stderr_, pidfd_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool ChildProcess::write_stdin(std::string_view text) {
    if (stdin_ < 0) return false;
    // True only when a single write took the whole text; a partial or failed write gives false.
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

bool ChildProcess::collect(int timeout_ms) {
    // poll() skips negative descriptors, which drops finished streams. The pidfd is dropped after
    // reaping because it stays readable and would end each poll at once.
    pollfd fds[3] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}, {reaped_ ? -1 : pidfd_, POLLIN, 0}};
    if (stdout_ < 0 && stderr_ < 0 && (reaped_ || pidfd_ < 0)) return false;
    int n = ::poll(fds, 3, timeout_ms);
    // An interrupted poll goes on with no descriptor marked ready and returns true, so the caller
    // works out its remaining time and tries again.
    if (n < 0 && errno != EINTR) return false;
    if (n == 0) return false;
    // Tests for any event, not just POLLIN: a closed write end may show as POLLHUP alone, and
    // drain() has to run to notice the end.
    if (fds[0].revents && stdout_ >= 0) drain(stdout_, out_);
    if (fds[1].revents && stderr_ >= 0) drain(stderr_, err_);
    if (fds[2].revents) reap(0);
    return true;
}

void ChildProcess::reap(int options) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, options);
    // With WNOHANG, waitpid gives 0 while the child runs, and nothing is recorded.
    if (got != pid_) return;
    reaped_ = true;
    end_.ended = true;
    if (WIFEXITED(status)) end_.exit_status = WEXITSTATUS(status);
    // Only one of the two fields changes: a child killed by SIGKILL has signal 9 and exit_status
    // still -1.
    if (WIFSIGNALED(status)) end_.signal = WTERMSIG(status);
}

bool ChildProcess::wait_for_stdout(std::string_view text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    constexpr int ROUND_LIMIT = 1'000'000;
    for (int round = 0; round < ROUND_LIMIT; ++round) {
        // Searches all output so far, so text split between two reads is found, and text that came
        // before this call matches at once.
        if (out_.find(text) != std::string::npos) return true;
        if (stdout_ < 0) return false;
        int left = remaining_ms(deadline);
        // A false collect() with time left is not final; the loop goes on until the deadline has
        // really passed.
        if (left == 0 || (!collect(left) && remaining_ms(deadline) == 0)) return out_.find(text) != std::string::npos;
    }
    return false;
}

bool ChildProcess::wait_for_stderr(std::string_view text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    constexpr int ROUND_LIMIT = 1'000'000;
    for (int round = 0; round < ROUND_LIMIT; ++round) {
        if (err_.find(text) != std::string::npos) return true;
        if (stderr_ < 0) return false;
        int left = remaining_ms(deadline);
        if (left == 0 || (!collect(left) && remaining_ms(deadline) == 0)) return err_.find(text) != std::string::npos;
    }
    return false;
}

ChildEnd ChildProcess::wait(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    constexpr int ROUND_LIMIT = 1'000'000;
    for (int round = 0; round < ROUND_LIMIT && !reaped_; ++round) {
        int left = remaining_ms(deadline);
        if (left == 0) break;
        // Without a pidfd, collect() sees only the pipes, so the child's end is looked for here
        // without blocking.
        if (!collect(left) && pidfd_ < 0) reap(WNOHANG);
    }
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        reap(0);
        // reap() has just set this to true; it is put back so that the result says the bound
        // passed. A later wait() returns the same answer.
        end_.ended = false;
        return end_;
    }
    // The child has gone; take what it left in the pipes (a command it
    // started may still hold them open, so only what is there now).
    if (stdout_ >= 0) drain(stdout_, out_);
    if (stderr_ >= 0) drain(stderr_, err_);
    return end_;
}

ChildRun run_child(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string& input,
                   const std::string& working_dir) {
    ChildProcess child(program, arguments, environment, working_dir);
    if (!input.empty()) child.write_stdin(input);
    // Must come before wait(): a child that reads to the end of its input would otherwise not
    // finish.
    child.close_stdin();
    ChildRun run;
    run.end = child.wait();
    run.out = child.out();
    run.err = child.err();
    return run;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and an empty text gives no lines.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tov::test
