// The actions of the peer program: what a simulated Spectrum asks of tov, one
// after the other. Each action is parsed from one command-line word before
// tov is even connected (so that a typo or a missing file is a usage error,
// not a broken session); spectrum_session.h runs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cable.h"

namespace tov::sim {

// One file that the peer sends: its image as it goes on the wire.
struct OutgoingFile {
    std::string source;  // the PC file it was made from, or "" for zeros
    Bytes image;         // header and S sectors
    std::string how;     // "Hobeta image", "made header", "header as given" ...
};

struct Action {
    enum class Kind { version, status, command, send, send_header, fetch, catalogue, frame, idle, quit };
    Kind kind = Kind::version;
    std::string word;              // as given on the command line, for the report
    char letter = 0;               // command: the letter as given
    std::string parameter;         // command, fetch: CP866
    std::vector<OutgoingFile> files;  // send, send_header
    Bytes payload;                 // frame
    std::uint64_t port_ops = 0;    // idle
};

// Reads one action word. "" when it is good, else one line saying what is wrong.
std::string parse_action(const std::string& word, Action& action);

// The help text for the actions.
extern const char* const ACTIONS_HELP;

// What the reports show of a Hobeta header: its 16-bit word at `at` (low
// byte first), whether its checksum holds, and "NAME" <T> L bytes, S sectors.
std::uint16_t header_word(const Bytes& image, std::size_t at);
bool checksum_holds(const Bytes& image);
std::string describe_header(const Bytes& image);
// "1 file", "2 files".
std::string plural(std::size_t n, const char* one, const char* many);

// CP866 text as readable UTF-8 lines: each CR ends a line; other control
// bytes show as <XX>. Each line gets `indent` in front.
std::vector<std::string> text_lines(const Bytes& cp866);

}  // namespace tov::sim
