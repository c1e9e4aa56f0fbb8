// The host options: single arguments that begin with "--". They choose the
// port, the drive mappings, the terminal's character set and how the idle
// line is polled; every other
// argument belongs to the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tov::host {

inline constexpr const char* DEFAULT_PORT = "/dev/parport0";

// Where the port is and how it is reached.
struct PortChoice {
    enum class Kind { Ppdev, Io, Unix };
    Kind kind = Kind::Ppdev;
    std::string text;       // as the user wrote it, for messages
    std::string path;       // Ppdev: the device; Unix: the socket
    std::uint16_t base = 0; // Io: the address of the data register
};

struct DriveMapping {
    char letter;      // 'A'..'Z'
    std::string dir;  // an absolute directory with no symbolic links
};

struct HostOptions {
    PortChoice port;
    // In the order given; a later mapping of a letter replaces an earlier one.
    std::vector<DriveMapping> drives;
    bool help = false;
    // Poll the idle line without rest (the main loop never pauses).
    bool busy_poll = false;
    // The terminal's character set as --charset names it; "" for the locale's.
    std::string charset;
    // argv[0] and the program's own arguments, in order, then a null pointer.
    std::vector<char*> program_args;
};

// Reads a --port value: "unix:PATH", "io:BASE" (0x378, or any base from which
// three registers fit below 0x10000), or a device path such as /dev/parport1.
// Returns "" or the reason the value is refused.
std::string parse_port_choice(const std::string& text, PortChoice& choice);

// Takes the host options out of argv. Returns "" or one line that tells the
// user what is wrong (a usage error).
std::string parse_host_options(int argc, char** argv, HostOptions& options);

// The host options' part of the --help text.
extern const char* const HOST_OPTIONS_HELP;

}  // namespace tov::host
