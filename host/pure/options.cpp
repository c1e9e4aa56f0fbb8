/*
 * Turns the command line into a HostOptions value, or into one line of text that says why it is
 * refused. parse_host_options first reads the default port, then walks argv once: arguments
 * without a leading "--" go to program_args, the rest are matched by name and their values handed
 * to parse_port_choice or parse_drive. The text of --gpio-lines waits until the walk is over,
 * since it depends on which port was chosen last. The first error ends the parse, so the options
 * are complete only after an empty result.
 */
#include "host/pure/options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>


namespace tov::host {

namespace {
constexpr const char* UNIX_PREFIX = "unix:";
constexpr const char* UNIX2_PREFIX = "unix2:";
constexpr const char* SHM_PREFIX = "shm:";
constexpr const char* UNIX4_PREFIX = "unix4:";
constexpr const char* TCP_PREFIX = "tcp:";
constexpr const char* TCP2_PREFIX = "tcp2:";
constexpr const char* TCP4_PREFIX = "tcp4:";
constexpr const char* IO_PREFIX = "io:";
constexpr const char* GPIO_PREFIX = "gpio:";
constexpr const char* DEVICE_DIR = "/dev/";
constexpr unsigned long IO_REGISTERS = 3;  // data, status, control
// One past the highest port address. The registers may end exactly here: base 0xFFFD + 3 = 0x10000
// is accepted, 0xFFFE is refused.
constexpr unsigned long IO_SPACE_END = 0x10000;

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The value of "--name=value", or false when `argument` is not that option.
bool option_value(const std::string& argument, const char* name, std::string& value) {
    // The "=" belongs to the compared head, so neither a bare "--port" nor "--ports=x" matches
    // "port". `value` is written on a match alone and may then be empty; callers that need text
    // test for that.
    std::string head = std::string("--") + name + "=";
    if (!starts_with(argument, head.c_str())) return false;
    value = argument.substr(head.size());
    return true;
}

// Splits "HOST:PORT" or "[V6ADDRESS]:PORT" into its host and port (1 to
// 65535). False when the text has no such shape.
bool split_host_port(const std::string& text, std::string& host, std::uint16_t& port) {
    // The last colon divides the text, so "[::1]:5000" gives the host "[::1]" and the digits
    // "5000".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string name = text.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    else if (name.find(':') != std::string::npos) return false;  // an IPv6 address needs its brackets
    const std::string digits = text.substr(colon + 1);
    // An empty name is what "[]:80" leaves once its brackets are gone. Five digits at most keep
    // the number far from strtoul's overflow; they also refuse "000080", though "00080" is read as
    // 80.
    if (name.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) return false;
    const unsigned long number = std::strtoul(digits.c_str(), nullptr, 10);
    if (number == 0 || number > 65535) return false;
    // Both results are stored here, after the last test, so a refused text leaves the caller's
    // host and port alone.
    host = name;
    port = static_cast<std::uint16_t>(number);
    return true;
}

std::string parse_drive(const std::string& given, DriveMapping& mapping) {
    std::string value = given;
    const std::size_t suffix = std::strlen(READ_ONLY_SUFFIX);
    // The suffix comes off before the shape is tested: "D=/srv/zx:ro" leaves "D=/srv/zx", while
    // "D=:ro" leaves "D=", which is then too short.
    mapping.read_only = value.size() > suffix && value.compare(value.size() - suffix, suffix, READ_ONLY_SUFFIX) == 0;
    if (mapping.read_only) value.resize(value.size() - suffix);
    if (value.size() < 3 || value[1] != '=') return "--drive needs a letter and a directory, as --drive=D=/home/zx";
    char letter = value[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return std::string("--drive: '") + value[0] + "' is no drive letter (A to Z)";
    mapping.letter = letter;
    mapping.value = given;
    mapping.dir = value.substr(2);
    return "";
}
}  // namespace

const char* const HOST_OPTIONS_HELP =
    "tov serves the Spectrum until the space bar is pressed (on a terminal), the\n"
    "Spectrum sends the S command, or a signal ends it.\n"
    "\n"
    "Host options (each one argument; all other arguments are the program's):\n"
    "  --port=/dev/parportN  the parallel port through the kernel's ppdev driver\n"
    "                        (default /dev/parport0)\n"
    "  --port=io:0x378       the parallel port by direct I/O at that base address\n"
    "                        (needs the right to do raw port I/O)\n"
    "  --port=unix:PATH      the virtual cable: a peer listening on the Unix socket PATH\n"
    "  --port=unix2:PATH     the virtual cable, version 2: the peer grants leases of\n"
    "                        port operations, so that waits on the line cost no\n"
    "                        round trips\n"
    "  --port=shm:PATH       the virtual cable, version 3: as version 2, through\n"
    "                        shared memory that the peer on the socket PATH maps\n"
    "  --port=tcp:HOST:PORT  the virtual cable over TCP, to a peer listening on PORT\n"
    "                        of HOST (an emulator on another machine, say)\n"
    "  --port=tcp2:HOST:PORT the same with version 2's leases\n"
    "  --port=unix4:PATH     the virtual cable, version 4: version 2's leases and\n"
    "  --port=tcp4:HOST:PORT the peer's plans of its answers, which take tov\n"
    "                        through whole bytes of a transfer without a round trip\n"
    "  --port=gpio:CHIP      four lines of a GPIO chip (/dev/gpiochipN or gpiochipN),\n"
    "                        as on a Raspberry Pi (needs read-write access to the chip)\n"
    "  --gpio-lines=OUT0,OUT1,IN3,IN5\n"
    "                        the GPIO lines, by offset or line name, for PC data and\n"
    "                        clock out, peer data and clock in (default 17,27,22,23)\n"
    "  --drive=X=DIR         drive X: is the directory DIR (repeatable; a later\n"
    "                        mapping of X replaces an earlier one)\n"
    "  --drive=X=IMAGE.trd   drive X: holds the files of a TR-DOS disk image\n"
    "  --drive=X=IMAGE.scl   (.trd or .scl; a missing one is created empty)\n"
    "  --drive=X=PATH:ro     drive X: read-only: the Spectrum can fetch its files\n"
    "                        but store and erase nothing there\n"
    "                        Without a --drive for C:, C: is the directory tov\n"
    "                        starts in, and nothing above it can be reached;\n"
    "                        --drive=C=/ gives the Spectrum the whole file system\n"
    "  --no-shell            refuse the U command: run no command lines\n"
    "  --line-test           check the cable with a loopback plug in place of the\n"
    "                        Spectrum (PC data to peer data, PC clock to peer clock):\n"
    "                        says for each line whether it arrives, is stuck or\n"
    "                        crossed; exit status 0 only when both pass\n"
    "  --line-test=watch     with the Spectrum attached: show its two lines live and\n"
    "                        toggle tov's two slowly, until the space bar or a signal\n"
    "  --charset=NAME        the terminal's character set (UTF-8, KOI8-R, CP1251,\n"
    "                        CP866, or any other that iconv knows) for the console\n"
    "                        and the program's arguments; by default the locale's,\n"
    "                        and UTF-8 for the C and POSIX locales\n"
    "  --service             run unattended, as a service does (so does standard\n"
    "                        input that is no terminal): no screen clear, no keys,\n"
    "                        whole dated lines; SIGTERM, SIGINT or SIGHUP ends tov\n"
    "                        in order with status 0\n"
    "  --log=FILE            append every console line to FILE, dated, in UTF-8\n"
    "  --busy-poll           poll an idle line without rest (by default tov rests\n"
    "                        under a millisecond between listens while the line\n"
    "                        is idle, and uses almost no processor time)\n"
    "  --help                this text and the program's help\n"
    "  --version             the program's name and version\n";

// Tries the prefixes in turn and falls back to a device path. `choice` is reset first, so a
// repeated --port leaves nothing of the one before it; on a refusal it is left partly filled.
std::string parse_port_choice(const std::string& text, PortChoice& choice) {
    choice = PortChoice{};
    choice.text = text;
    struct Cable {
        const char* prefix;
        PortChoice::Kind kind;
        int version;
    };
    // Every prefix ends in its colon, so "unix2:x" does not match "unix:" and the order of the
    // table is free. shm: is reached through a Unix socket too, and differs from the others of
    // that kind by its version alone.
    for (const Cable& c : {Cable{UNIX_PREFIX, PortChoice::Kind::Unix, 1}, Cable{UNIX2_PREFIX, PortChoice::Kind::Unix, 2},
                           Cable{SHM_PREFIX, PortChoice::Kind::Unix, 3}, Cable{UNIX4_PREFIX, PortChoice::Kind::Unix, 4},
                           Cable{TCP_PREFIX, PortChoice::Kind::Tcp, 1}, Cable{TCP2_PREFIX, PortChoice::Kind::Tcp, 2},
                           Cable{TCP4_PREFIX, PortChoice::Kind::Tcp, 4}}) {
        const char* prefix = c.prefix;
        if (!starts_with(text, prefix)) continue;
        choice.kind = c.kind;
        choice.cable_version = c.version;
        if (c.kind == PortChoice::Kind::Unix) {
            choice.path = text.substr(std::strlen(prefix));
            if (choice.path.empty()) return std::string("--port=") + prefix + " needs the path of the peer's socket";
            return "";
        }
        if (!split_host_port(text.substr(std::strlen(prefix)), choice.host, choice.tcp_port))
            return "--port=" + text + ": give the peer's host and TCP port, as " + prefix + "localhost:5000 (an IPv6 address in brackets, as " + prefix + "[::1]:5000)";
        return "";
    }
    if (starts_with(text, IO_PREFIX)) {
        std::string number = text.substr(std::strlen(IO_PREFIX));
        char* end = nullptr;
        // Base 0 lets strtoul read hexadecimal, octal or decimal: 0x378 and 888 are the same port.
        // "0378" counts as octal and stops at the 8, so `*end` is not zero and it is refused. An
        // empty number or one that begins with a minus skips the call and leaves `end` null, which
        // the next test must see before it looks at `*end`.
        unsigned long base = number.empty() || number[0] == '-' ? 0 : std::strtoul(number.c_str(), &end, 0);
        if (end == nullptr || *end != 0 || base == 0 || base + IO_REGISTERS > IO_SPACE_END)
            return "--port=" + text + ": the base is an I/O address such as 0x378";
        choice.kind = PortChoice::Kind::Io;
        choice.io_base = static_cast<std::uint16_t>(base);
        return "";
    }
    if (starts_with(text, GPIO_PREFIX)) {
        std::string chip = text.substr(std::strlen(GPIO_PREFIX));
        if (chip.empty()) return "--port=gpio: needs the GPIO chip, as --port=gpio:gpiochip0";
        choice.kind = PortChoice::Kind::Gpio;
        // A bare name is looked for under /dev, so gpiochip0 becomes /dev/gpiochip0; anything with
        // a slash is used as written.
        choice.path = chip.find('/') == std::string::npos ? DEVICE_DIR + chip : chip;
        return parse_gpio_lines(DEFAULT_GPIO_LINES, choice.gpio_lines);
    }
    if (text.find('/') == std::string::npos)
        return "--port=" + text +
               ": a port is /dev/parportN, io:0xBASE, unix:PATH, unix2:PATH, shm:PATH, unix4:PATH, tcp:HOST:PORT, "
               "tcp2:HOST:PORT, tcp4:HOST:PORT or gpio:CHIP";
    choice.kind = PortChoice::Kind::Ppdev;
    choice.path = text;
    return "";
}

// Cuts the text at its commas into exactly four items. The result is built in `parsed` and copied
// out at the end, so a refusal leaves `lines` as it was.
std::string parse_gpio_lines(const std::string& text, GpioLineChoices& lines) {
    const std::string usage = "--gpio-lines=" + text +
                              ": four lines by offset or name are needed, PC data out, PC clock out, "
                              "peer data in, peer clock in, as --gpio-lines=17,27,22,23";
    GpioLineChoices parsed{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < GPIO_CABLE_LINES; ++i) {
        std::size_t comma = text.find(',', start);
        bool last = i + 1 == GPIO_CABLE_LINES;
        // The fourth item, and no other, must be the one without a comma behind it. "1,2,3" fails
        // at its third item, which has no comma; "1,2,3,4,5" fails at the fourth, which has one.
        if (last != (comma == std::string::npos)) return usage;
        std::string item = text.substr(start, last ? std::string::npos : comma - start);
        start = comma + 1;
        if (item.empty()) return usage;
        GpioLineChoice& line = parsed[i];
        line.text = item;
        // One character that is no digit makes the item a name: "17" is an offset, "GPIO17" and
        // "-5" are names. A name keeps offset 0.
        line.by_name = item.find_first_not_of("0123456789") != std::string::npos;
        if (line.by_name) continue;
        // strtoull reports overflow through errno but does not clear it on success, so an old
        // error would refuse a good offset. The second test catches what fits in 64 bits but not
        // in 32: 4294967295 passes, 4294967296 does not.
        errno = 0;
        unsigned long long offset = std::strtoull(item.c_str(), nullptr, 10);
        if (errno != 0 || offset > UINT32_MAX) return "--gpio-lines: " + item + " is no line offset";
        line.offset = static_cast<std::uint32_t>(offset);
    }
    lines = parsed;
    return "";
}

std::string parse_host_options(int argc, char** argv, HostOptions& options) {
    options = HostOptions{};
    std::string error = parse_port_choice(DEFAULT_PORT, options.port);
    if (!error.empty()) return error;
    // program_args holds argv's own pointers, not copies of the strings, so argv must outlive the
    // options.
    if (argc > 0) options.program_args.push_back(argv[0]);
    std::string gpio_lines;  // the last --gpio-lines value, if any
    bool gpio_lines_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // An argument with a single dash, such as "-x", belongs to the program. A lone "--" does
        // not end the options: it matches no name below and is refused as unknown.
        if (!starts_with(argument, "--")) {
            options.program_args.push_back(argv[i]);
            continue;
        }
        std::string value;
        if (argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--busy-poll") {
            options.busy_poll = true;
        } else if (argument == "--line-test") {
            options.line_test = HostOptions::LineTest::loopback;
        } else if (option_value(argument, "line-test", value)) {
            if (value != "watch") return "--line-test=" + value + ": the line test is --line-test (with a loopback plug) or --line-test=watch";
            options.line_test = HostOptions::LineTest::watch;
        } else if (argument == "--no-shell") {
            options.no_shell = true;
        } else if (argument == "--service") {
            options.service = true;
        } else if (option_value(argument, "log", value)) {
            if (value.empty()) return "--log= needs a file, as --log=/var/log/tov.log";
            options.log = value;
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
        } else if (option_value(argument, "gpio-lines", value)) {
            // Kept until the loop ends, so that --gpio-lines may stand before or after the
            // --port=gpio: it belongs to; a later parse_port_choice would overwrite lines stored
            // now. The flag is separate from the text because "--gpio-lines=" is empty and must
            // still be refused.
            gpio_lines = value;
            gpio_lines_given = true;
        } else if (argument == "--port" || argument == "--drive" || argument == "--charset" ||
                   argument == "--gpio-lines" || argument == "--log") {
            // These names were written without "=". The value has to be in the same argument:
            // "--port /dev/parport1" is refused here instead of taking the next argument.
            return argument + " needs a value: " + argument + "=...";
        } else {
            return "unknown option " + argument + " (tov --help lists the options)";
        }
    }
    if (gpio_lines_given) {
        if (options.port.kind != PortChoice::Kind::Gpio)
            return "--gpio-lines is for a GPIO port only: choose the chip with --port=gpio:CHIP";
        error = parse_gpio_lines(gpio_lines, options.port.gpio_lines);
        if (!error.empty()) return error;
    }
    // Ends the list as argv ends; the program's argument count is the size less one. An early
    // return leaves this pointer out.
    options.program_args.push_back(nullptr);
    return "";
}

}  // namespace tov::host
