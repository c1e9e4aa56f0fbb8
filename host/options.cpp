/*
 * Splits the command line into tov's own options and the arguments left for the program.
 * parse_host_options walks argv once and hands port and drive values to their parsers, which check
 * them and fill a structure. Errors travel as text: an empty string means success, and the first
 * non-empty one ends the parse, leaving the options partly filled.
 */
#include "host/options.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace tov::host {

namespace {
constexpr const char* UNIX_PREFIX = "unix:";
constexpr const char* IO_PREFIX = "io:";
constexpr unsigned long IO_REGISTERS = 3;  // data, status, control
constexpr unsigned long IO_SPACE_END = 0x10000;

bool starts_with(const std::string& text, const char* prefix) {
    // A text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The value of "--name=value", or false when `argument` is not that option.
bool option_value(const std::string& argument, const char* name, std::string& value) {
    // The head ends in "=", so --portable=x does not match "port", and a bare --port is left to
    // the caller's own test.
    std::string head = std::string("--") + name + "=";
    if (!starts_with(argument, head.c_str())) return false;
    value = argument.substr(head.size());
    return true;
}

std::string parse_drive(const std::string& value, DriveMapping& mapping) {
    // D= alone has two characters and is refused here, so the directory is never empty.
    if (value.size() < 3 || value[1] != '=') return "--drive needs a letter and a directory, as --drive=D=/home/zx";
    char letter = value[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return std::string("--drive: '") + value[0] + "' is no drive letter (A to Z)";
    std::string dir = value.substr(2);
    struct stat info {};
    // stat follows symbolic links, so a link to a directory is accepted; realpath below then
    // replaces it by its target.
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "--drive=" + value + ": " + dir + " is no directory";
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr) return "--drive=" + value + ": " + dir + " cannot be resolved";
    // The mapping is written only once the checks above have passed.
    mapping.letter = letter;
    mapping.dir = resolved;
    return "";
}
}  // namespace

const char* const HOST_OPTIONS_HELP =
    "Host options (each one argument; all other arguments are the program's):\n"
    "  --port=/dev/parportN  the parallel port through the kernel's ppdev driver\n"
    "                        (default /dev/parport0)\n"
    "  --port=io:0x378       the parallel port by direct I/O at that base address\n"
    "                        (needs the right to do raw port I/O)\n"
    "  --port=unix:PATH      the virtual cable: a peer listening on the Unix socket PATH\n"
    "  --drive=X=DIR         drive X: is the directory DIR (repeatable; a later\n"
    "                        mapping of X replaces an earlier one)\n"
    "  --charset=NAME        the terminal's character set (UTF-8, KOI8-R, CP1251,\n"
    "                        CP866, or any other that iconv knows) for the console\n"
    "                        and the program's arguments; by default the locale's,\n"
    "                        and UTF-8 for the C and POSIX locales\n"
    "  --busy-poll           poll an idle line without rest (by default tov rests\n"
    "                        under a millisecond between listens while the line\n"
    "                        is idle, and uses almost no processor time)\n"
    "  --help                this text and the program's help\n";

std::string parse_port_choice(const std::string& text, PortChoice& choice) {
    // Drops what an earlier --port left, such as its path or base.
    choice = PortChoice{};
    choice.text = text;
    if (starts_with(text, UNIX_PREFIX)) {
        choice.kind = PortChoice::Kind::Unix;
        choice.path = text.substr(std::strlen(UNIX_PREFIX));
        if (choice.path.empty()) return "--port=unix: needs the path of the peer's socket";
        return "";
    }
    if (starts_with(text, IO_PREFIX)) {
        std::string number = text.substr(std::strlen(IO_PREFIX));
        char* end = nullptr;
        // Base 0 lets the prefix decide: 0x378 and 888 give the same address. An empty number or a
        // leading minus leaves `end` null, which the next test refuses.
        unsigned long base = number.empty() || number[0] == '-' ? 0 : std::strtoul(number.c_str(), &end, 0);
        if (end == nullptr || *end != 0 || base == 0 || base + IO_REGISTERS > IO_SPACE_END)
            return "--port=" + text + ": the base is an I/O address such as 0x378";
        choice.kind = PortChoice::Kind::Io;
        choice.base = static_cast<std::uint16_t>(base);
        return "";
    }
    // Any text with a slash passes as a device path; whether the device exists is not looked at
    // here.
    if (text.find('/') == std::string::npos)
        return "--port=" + text + ": a port is /dev/parportN, io:0xBASE or unix:PATH";
    choice.kind = PortChoice::Kind::Ppdev;
    choice.path = text;
    return "";
}

std::string parse_host_options(int argc, char** argv, HostOptions& options) {
    options = HostOptions{};
    std::string error = parse_port_choice(DEFAULT_PORT, options.port);
    if (!error.empty()) return error;
    // Pointers into argv are kept, not copies, so argv must outlive the options.
    if (argc > 0) options.program_args.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // -x and plain words go to the program, but a bare -- counts as a host option and ends as
        // unknown.
        if (!starts_with(argument, "--")) {
            options.program_args.push_back(argv[i]);
            continue;
        }
        std::string value;
        if (argument == "--help") {
            // The walk goes on, so a wrong option after --help is still an error.
            options.help = true;
        } else if (argument == "--busy-poll") {
            options.busy_poll = true;
        } else if (option_value(argument, "port", value)) {
            error = parse_port_choice(value, options.port);
            if (!error.empty()) return error;
        } else if (option_value(argument, "drive", value)) {
            DriveMapping mapping{};
            error = parse_drive(value, mapping);
            if (!error.empty()) return error;
            options.drives.push_back(mapping);
        } else if (option_value(argument, "charset", value)) {
            if (value.empty()) return "--charset= needs the name of a character set, as --charset=KOI8-R";
            options.charset = value;
        } else if (argument == "--port" || argument == "--drive" || argument == "--charset") {
            // Reached only without the "=", since option_value has taken the forms with a value.
            return argument + " needs a value: " + argument + "=...";
        } else {
            return "unknown option " + argument + " (tov --help lists the options)";
        }
    }
    // Ends the list as argv ends; the error returns leave it out.
    options.program_args.push_back(nullptr);
    return "";
}

}  // namespace tov::host
