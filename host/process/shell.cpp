#include "host/process/shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "host/pure/cp866.h"
#include "host/base/eintr.h"
#include "host/process/terminal.h"

extern char** environ;

namespace tov::host {

namespace {
// A wait for the command that signals interrupt goes on, this many times in all.
constexpr int WAIT_RESUME_LIMIT = 1000;

// While a command runs, the keys that interrupt it from the terminal are its
// own: tov ignores them, as system() does, and the command gets the default
// actions.
class InterruptsToChild {
public:
    InterruptsToChild() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &saved_int_);
        ::sigaction(SIGQUIT, &ignore, &saved_quit_);
    }
    ~InterruptsToChild() {
        ::sigaction(SIGINT, &saved_int_, nullptr);
        ::sigaction(SIGQUIT, &saved_quit_, nullptr);
    }
    InterruptsToChild(const InterruptsToChild&) = delete;
    InterruptsToChild& operator=(const InterruptsToChild&) = delete;

private:
    struct sigaction saved_int_ {};
    struct sigaction saved_quit_ {};
};

// Owns what posix_spawn needs to know about the child. The change of directory happens in the
// child, so tov's own working directory stays put.
class SpawnSetup {
public:
    explicit SpawnSetup(const std::string& dir) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        // Ignored signals stay ignored across an exec. Without this list the command would inherit
        // tov's SIG_IGN for SIGINT and could not be stopped from the keyboard.
        for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, number);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        // The two sets above have no effect unless their flags are set.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};
}  // namespace

LinuxShell::LinuxShell(std::function<std::string()> current_dir, std::string shell_path)
    : current_dir_(std::move(current_dir)), shell_path_(std::move(shell_path)) {}

int LinuxShell::run(const char* command_line) {
    std::size_t length = std::strlen(command_line);
    // A CP866 character takes at most three bytes in UTF-8, as the box-drawing ones do: ten
    // characters need up to 30 bytes, and one more for the final zero.
    std::vector<char> utf8(length * 3 + 1);
    cp866_to_utf8(command_line, length, utf8.data(), utf8.size());

    SpawnSetup setup(current_dir_());
    char shell_name[] = "sh";
    char dash_c[] = "-c";
    char* arguments[] = {shell_name, dash_c, utf8.data(), nullptr};

    // Has to come before the spawn, or an early Ctrl+C could end tov along with the command.
    InterruptsToChild interrupts;
    leave_key_mode();
    pid_t child = 0;
    int started = ::posix_spawn(&child, shell_path_.c_str(), &setup.actions, &setup.attributes, arguments, environ);
    if (started == 0) {
        int status = 0;
        retry_interrupted([&] { return ::waitpid(child, &status, 0); }, WAIT_RESUME_LIMIT);
    }
    resume_key_mode();
    // The command's exit status is not passed on; what counts is whether the spawn succeeded.
    return started == 0 ? 0 : -1;
}

}  // namespace tov::host
