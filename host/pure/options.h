// The host options: single arguments that begin with "--". They choose the
// port, the drive mappings, the terminal's character set and how the idle
// line is polled; every other argument belongs to the program. Reading them
// asks nothing of the system: where a drive's path leads is found out by
// resolve_drive_path (host/drives/drive_paths.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tov::host {

inline constexpr const char* DEFAULT_PORT = "/dev/parport0";

// One GPIO line as --gpio-lines names it: by its offset on the chip, or by
// the line's name as the kernel reports it.
struct GpioLineChoice {
    std::string text;          // as the user wrote it, for messages
    bool by_name = false;
    std::uint32_t offset = 0;  // when not by name
};

// The four lines of a GPIO cable, in this order: PC data out, PC clock out,
// peer data in, peer clock in.
inline constexpr std::size_t GPIO_CABLE_LINES = 4;
using GpioLineChoices = std::array<GpioLineChoice, GPIO_CABLE_LINES>;
// GPIO17, 27 (outputs), 22, 23 (inputs): pins 11, 13, 15 and 16 of a
// Raspberry Pi's 40-pin header.
inline constexpr const char* DEFAULT_GPIO_LINES = "17,27,22,23";

// Where the port is and how it is reached.
struct PortChoice {
    enum class Kind { Ppdev, Io, Unix, Gpio, Tcp };
    Kind kind = Kind::Ppdev;
    std::string text;       // as the user wrote it, for messages
    std::string path;       // Ppdev: the device; Unix: the socket; Gpio: the chip
    std::uint16_t io_base = 0;  // Io: the address of the data register
    std::string host;           // Tcp: the peer's host, a name or an address (IPv6 without brackets)
    std::uint16_t tcp_port = 0; // Tcp: the peer's port
    // Unix and Tcp: the virtual cable's version, 1 (unix:, tcp:), 2 (unix2:,
    // tcp2:, leases), 3 (shm:, shared memory) or 4 (unix4:, tcp4:, plans)
    int cable_version = 1;
    GpioLineChoices gpio_lines{};  // Gpio
};

struct DriveMapping {
    char letter;        // 'A'..'Z'
    std::string value;  // the option's value as given, "D=/home/zx" or "D=/srv/zx:ro", for messages
    // The path as given; once resolve_drive_path (drive_paths.h) took it,
    // an absolute directory with no symbolic links, or the image's absolute path.
    std::string dir;
    bool image = false;  // a TR-DOS disk image (.trd or .scl), which may not exist yet
    bool read_only = false;  // ":ro": the peer may read the drive but store or delete nothing
};

// The suffix of a --drive value that makes the drive read-only.
inline constexpr const char* READ_ONLY_SUFFIX = ":ro";

struct HostOptions {
    PortChoice port;
    // In the order given; a later mapping of a letter replaces an earlier one.
    std::vector<DriveMapping> drives;
    bool help = false;
    // Say the program's name and version, and nothing else.
    bool version = false;
    // Poll the idle line without rest (the main loop never pauses).
    bool busy_poll = false;
    // The terminal's character set as --charset names it; "" for the locale's.
    std::string charset;
    // Run unattended even on a terminal (without it: when standard input is
    // no terminal).
    bool service = false;
    // The file that gets a dated copy of every console line; "" for none.
    std::string log;
    // Refuse the U command: run no command line.
    bool no_shell = false;
    // Check the cable instead of serving: with a loopback plug, or by
    // watching the lines.
    enum class LineTest { none, loopback, watch };
    LineTest line_test = LineTest::none;
    // argv[0] and the program's own arguments, in order, then a null pointer.
    std::vector<char*> program_args;
};

// Reads a --port value: "unix:PATH", "unix2:PATH", "tcp:HOST:PORT",
// "tcp2:HOST:PORT" (an IPv6 address in brackets), "io:BASE" (0x378, or any
// base from which three registers fit below 0x10000), "gpio:CHIP"
// (/dev/gpiochipN, or gpiochipN for the device of that name under /dev), or a
// device path such as /dev/parport1. Returns "" or the reason the value is refused.
std::string parse_port_choice(const std::string& text, PortChoice& choice);

// Reads a --gpio-lines value: four lines, separated by commas, each an offset
// (decimal digits) or a line name. Returns "" or the reason it is refused.
std::string parse_gpio_lines(const std::string& text, GpioLineChoices& lines);

// Takes the host options out of argv. Returns "" or one line that tells the
// user what is wrong (a usage error).
std::string parse_host_options(int argc, char** argv, HostOptions& options);

// The host options' part of the --help text.
extern const char* const HOST_OPTIONS_HELP;

}  // namespace tov::host
