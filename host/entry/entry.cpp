#include "host/drives/drive_paths.h"
#include "host/entry/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/text/charset.h"
#include "host/process/clock.h"
#include "host/process/console.h"
#include "host/base/end.h"
#include "host/process/line_log.h"
#include "host/process/line_test.h"
#include "host/drives/files.h"
#include "host/drives/make_drive.h"
#include "host/ports/port.h"
#include "host/ports/stopping_port.h"
#include "host/process/no_shell.h"
#include "host/process/shell.h"
#include "host/process/terminal.h"
#include "host/pure/options.h"
#include "host/version.h"

namespace tov::host {

namespace {
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_PORT = 1;

int refuse(const std::string& line, int status) {
    std::fprintf(stderr, "tov: %s\n", line.c_str());
    return status;
}

void release_port(void* port) { static_cast<LinuxPort*>(port)->release(); }
void finish_console_lines(void* console) { static_cast<LinuxConsole*>(console)->finish_lines(); }
void restore_terminal(void*) { release_terminal(); }

constexpr int KEY_END = ' ';

// The keyboard as a port that waits for its peer sees it.
KeyState console_keys(void* console) {
    auto& keys = *static_cast<LinuxConsole*>(console);
    int key = keys.peek_key();
    if (key == KEY_END) return KeyState::end_key;
    if (key >= 0) return KeyState::other_key;
    return keys.input_ended() ? KeyState::no_input : KeyState::none;
}

// A standard stream that was closed when tov started gets /dev/null, so that
// no descriptor tov opens (the port's) takes its number.
void keep_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// The program's arguments in CP866, converted from the terminal's character
// set, with a null pointer after them; argv[0] stays as it is. "" or one line
// that names the argument that cannot be converted.
std::string convert_arguments(const Charset& charset, HostOptions& options, std::vector<std::string>& storage) {
    CharsetConverter converter;
    std::string error = converter.open(charset);
    if (!error.empty()) return error;
    const std::size_t count = options.program_args.size() - 1;  // the null pointer is not converted
    storage.assign(count, std::string());
    for (std::size_t i = 1; i < count; ++i) {
        error = converter.to_cp866(options.program_args[i], storage[i]);
        if (!error.empty()) return "argument '" + std::string(options.program_args[i]) + "' " + error;
    }
    for (std::size_t i = 1; i < count; ++i) options.program_args[i] = storage[i].data();
    return "";
}

// True when an argument asks for the help as the program reads it ("/?...").
bool help_asked(const HostOptions& options) {
    for (std::size_t i = 1; i + 1 < options.program_args.size(); ++i) {
        const char* argument = options.program_args[i];
        if (argument[0] == '/' && argument[1] == '?') return true;
    }
    return false;
}

std::string start_dir() {
    char dir[PATH_MAX];
    return ::getcwd(dir, sizeof dir) != nullptr ? std::string(dir) : std::string("/");
}

// The drives as the options map them. Without a mapping of its own, C: is
// the directory tov starts in, so that the peer reaches nothing above it.
// "" or the line that says which mapping cannot be made.
std::string map_drives(const HostOptions& options, LinuxFiles& files) {
    bool c_mapped = false;
    for (const DriveMapping& drive : options.drives) c_mapped = c_mapped || drive.letter == 'C';
    if (!c_mapped && !files.map_drive('C', start_dir())) return "the directory tov starts in cannot be drive C:";
    for (const DriveMapping& drive : options.drives) {
        std::unique_ptr<Drive> mapped;
        std::string error = make_drive(drive, files.directory_rules(), mapped, files.file_steps(), files.notes());
        if (!error.empty()) return error;
        files.mount(drive.letter, std::move(mapped));
    }
    return "";
}
struct WatchEnd {
    LinuxConsole* console;
    bool unattended;
};

bool watch_over(void* context) {
    auto& end = *static_cast<WatchEnd*>(context);
    if (end_signal_arrived()) return true;
    return !end.unattended && end.console->key_waiting() && end.console->read_key() == KEY_END;
}

// --line-test: the cable check instead of the program, with the port
// released and the terminal given back at its end.
int check_lines(const HostOptions& options, LinuxPort& port, Clock& clock, LinuxConsole& console, bool unattended) {
    on_end(release_port, &port);
    on_end(restore_terminal, nullptr);
    catch_end_signals(EndSignals::orderly);
    if (!unattended) enter_key_mode(STDIN_FILENO);
    const LineNames names = port.line_names();
    WatchEnd end{&console, unattended};
    int status = options.line_test == HostOptions::LineTest::watch
                     ? run_line_watch(port, clock, names, STDOUT_FILENO, !unattended && ::isatty(STDOUT_FILENO), watch_over, &end)
                     : run_loopback_test(port, clock, names, STDOUT_FILENO);
    run_end_hooks();
    release_end_signals();
    return status;
}

// The host options, with every drive's path resolved. "" or the usage error.
std::string read_options(int argc, char** argv, HostOptions& options) {
    std::string error = parse_host_options(argc, argv, options);
    for (std::size_t i = 0; error.empty() && i < options.drives.size(); ++i) error = resolve_drive_path(options.drives[i]);
    return error;
}

// The console in the terminal's character set, and the program's arguments
// converted from it. "" or the usage error.
std::string set_up_console(HostOptions& options, LinuxConsole& console, std::vector<std::string>& arguments) {
    const Charset charset = options.charset.empty() ? locale_charset() : charset_named(options.charset);
    std::string error = console.set_charset(charset);
    // A locale's set that iconv does not know leaves the console in UTF-8.
    if (!error.empty() && !options.charset.empty()) return "--charset=" + options.charset + ": " + error;
    return convert_arguments(error.empty() ? charset : Charset{}, options, arguments);
}

// Opens --log's file, if any: its descriptor, or -1 for none. It is opened
// without waiting: a FIFO that nobody reads is a log that cannot be had, not
// a reason to wait. A log that cannot be opened is said once on stderr, and
// tov serves without it.
int open_log(const HostOptions& options) {
    if (options.log.empty()) return -1;
    const int fd = ::open(options.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    const std::string why = errno == ENXIO ? "nobody reads the FIFO" : std::strerror(errno);
    write_stderr("tov: cannot open the log " + options.log + ": " + why + " (tov goes on without it)\n");
    return -1;
}

// Ties the console to the port that watches its keys and to the log, as
// tov runs attended or not. Unattended, the console reads no keys: the port
// waits on nothing but the peer, and sees an end signal at its next look.
void attach_console(LinuxConsole& console, LinuxPort& port, std::optional<LineLog>& log, bool unattended) {
    port.watch_keys(KeyWatch{unattended ? -1 : STDIN_FILENO, console_keys, &console});
    if (unattended) console.go_unattended();
    if (log) console.copy_to(&*log);
    share_stderr_with(STDOUT_FILENO);
}

// The program itself, with the services installed, the end hooks in place
// and the terminal in key mode until it returns. Its exit status.
int serve(HostOptions& options, ProgramEntry program, LinuxPort& port, LinuxClock& clock, LinuxConsole& console,
          LinuxFiles& files, ConsoleNoteLog& notes, bool unattended) {
    LinuxShell shell([&files] { return files.linux_current_dir(); });
    NoShell no_shell;
    // Asked to end in order, the port goes quiet, so that the exchange under
    // way runs out its time-outs at once and the main loop ends at its next turn.
    StoppingPort stopping(port, end_signal_flag());
    const Services services{stopping, clock, console, files, options.no_shell ? static_cast<Shell&>(no_shell) : shell,
                            port.own_link()};
    // The drives' notes from their start, which waited for the log, come first.
    notes.open(console, clock);

    // Hooks run in reverse: the terminal first, then the port.
    on_end(release_port, &port);
    on_end(restore_terminal, nullptr);
    on_end(finish_console_lines, &console);
    catch_end_signals(unattended ? EndSignals::orderly : EndSignals::immediate);
    if (!unattended) enter_key_mode(STDIN_FILENO);

    int argument_count = static_cast<int>(options.program_args.size()) - 1;
    int status = program(services, argument_count, options.program_args.data());

    run_end_hooks();
    notes.close();
    release_end_signals();
    return status;
}
}  // namespace

int run_on_linux(int argc, char** argv, ProgramEntry program, HelpEntry help) {
    keep_standard_streams();
    HostOptions options;
    std::string error = read_options(argc, argv, options);
    if (!error.empty()) return refuse(error, EXIT_USAGE);
    if (options.version) {
        std::printf("tov %s\n", TOV_VERSION);
        return 0;
    }

    LinuxConsole console(STDIN_FILENO, STDOUT_FILENO);
    std::vector<std::string> arguments;
    error = set_up_console(options, console, arguments);
    if (!error.empty()) return refuse(error, EXIT_USAGE);
    if (options.help) {
        console.write(HOST_OPTIONS_HELP, std::strlen(HOST_OPTIONS_HELP));
        help(console);
        return 0;
    }

    // The drives say their notes here; they wait until tov's log is set up.
    ConsoleNoteLog notes;
    LinuxFiles files(linux_file_steps(), notes);
    error = map_drives(options, files);
    if (!error.empty()) return refuse(error, EXIT_USAGE);
    files.start_in(start_dir());

    // The log is opened before the port, so that a log that cannot be had
    // is said before anything reaches the cable; tov serves on without it.
    const int log_fd = open_log(options);
    std::optional<LineLog> log;
    if (log_fd >= 0) log.emplace(log_fd, options.log);

    std::unique_ptr<LinuxPort> port = make_port(options.port);
    error = port->open();
    if (!error.empty()) {
        // The help can be read on a machine without a port.
        if (help_asked(options)) help(console);
        return refuse(error, EXIT_NO_PORT);
    }

    const bool unattended = options.service || !::isatty(STDIN_FILENO);
    attach_console(console, *port, log, unattended);
    LinuxClock clock(options.busy_poll);
    if (options.line_test != HostOptions::LineTest::none) return check_lines(options, *port, clock, console, unattended);
    const int status = serve(options, program, *port, clock, console, files, notes, unattended);
    console.copy_to(nullptr);
    if (log_fd >= 0) ::close(log_fd);
    return status;
}

}  // namespace tov::host
