/*
 * Runs the program on Linux: it reads the options, sets up and installs the services, calls the
 * program's entry and puts the port and terminal back afterwards. The services live in the frame
 * of run_on_linux, so the installed pointers hold only until it returns. Whatever can be refused
 * is checked before the terminal enters key mode.
 */
#include "host/linux_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/linux_clock.h"
#include "host/linux_console.h"
#include "host/linux_end.h"
#include "host/linux_files.h"
#include "host/linux_port.h"
#include "host/linux_shell.h"
#include "host/linux_terminal.h"
#include "host/options.h"
#include "host/version.h"

namespace tov::host {

namespace {
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_PORT = 1;

// Passes `status` through, so that a caller can report and return in one statement.
int refuse(const std::string& line, int status) {
    std::fprintf(stderr, "tov: %s\n", line.c_str());
    return status;
}

// Gives the port's release the void* form that on_end takes.
void release_port(void* port) { static_cast<LinuxPort*>(port)->release(); }
void restore_terminal(void*) { release_terminal(); }

// A standard stream that was closed when tov started gets /dev/null, so that
// no descriptor tov opens (the port's) takes its number.
void keep_standard_streams() {
    // Goes upwards because open returns the lowest free descriptor: with 0 closed it returns 0
    // itself, and nothing is left to duplicate or close.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// Falls back to the root when the current directory cannot be read, for instance because it was
// deleted.
std::string start_dir() {
    char dir[PATH_MAX];
    return ::getcwd(dir, sizeof dir) != nullptr ? std::string(dir) : std::string("/");
}
}  // namespace

int run_on_linux(int argc, char** argv, ProgramEntry program, HelpEntry help) {
    // Must come before anything that opens a descriptor.
    keep_standard_streams();
    HostOptions options;
    std::string error = parse_host_options(argc, argv, options);
    if (!error.empty()) return refuse(error, EXIT_USAGE);
    if (options.version) {
        std::printf("tov %s\n", TOV_VERSION);
        return 0;
    }

    LinuxConsole console(STDIN_FILENO, STDOUT_FILENO, locale_charset());
    install(console);
    if (options.help) {
        console.write(HOST_OPTIONS_HELP, std::strlen(HOST_OPTIONS_HELP));
        help();
        return 0;
    }

    LinuxFiles files;
    for (const DriveMapping& drive : options.drives) {
        // An image reports its own reason as a line of text; a directory gives only true or false.
        if (drive.image) {
            error = files.map_image(drive.letter, drive.dir);
            if (!error.empty()) return refuse("--drive=" + std::string(1, drive.letter) + "=" + drive.dir + ": " + error, EXIT_USAGE);
            continue;
        }
        if (!files.map_drive(drive.letter, drive.dir))
            return refuse("--drive=" + std::string(1, drive.letter) + "=" + drive.dir + ": no directory", EXIT_USAGE);
    }
    // Comes after all mappings, since the deepest drive root holding the directory is chosen: with
    // G: on /home/games, a start in /home/games/new selects G:, not C:.
    files.start_in(start_dir());

    std::unique_ptr<LinuxPort> port = make_port(options.port);
    error = port->open();
    if (!error.empty()) return refuse(error, EXIT_NO_PORT);

    LinuxClock clock(options.busy_poll);
    // Asks `files` each time it is called, so a later change of directory counts; `files` is
    // declared earlier and therefore outlives the shell.
    LinuxShell shell([&files] { return files.linux_current_dir(); });
    install(*port);
    install(clock);
    install(files);
    install(shell);

    // Hooks run in reverse: the terminal first, then the port.
    on_end(release_port, port.get());
    on_end(restore_terminal, nullptr);
    catch_end_signals();
    enter_key_mode(STDIN_FILENO);

    // The last entry is not counted: four entries give a count of 3.
    int argument_count = static_cast<int>(options.program_args.size()) - 1;
    int status = program(argument_count, options.program_args.data());

    // Has to run before the return, as release_port holds a bare pointer to the port that `port`
    // destroys.
    run_end_hooks();
    release_end_signals();
    return status;
}

}  // namespace tov::host
