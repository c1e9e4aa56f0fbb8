// The actions of the peer program: what a simulated Spectrum asks of tov, one
// after the other, and what it makes of the answers. Each action is parsed
// from one command-line word before tov is even connected (so that a typo or
// a missing file is a usage error, not a broken session) and run as part of
// one peer script on the simulated cable. Every action reports one line,
// "WORD: what happened", followed by indented lines for texts and files.
#pragma once

#include <cstdint>
#include <cstdio>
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

// Runs the actions in order as a peer script and reports on `report`.
// The first action that fails ends the run; those after it are not tried.
class SpectrumSession {
public:
    SpectrumSession(std::vector<Action> actions, std::string out_dir, std::FILE* report);

    // The peer script: call through Cable::run.
    void run(Peer& peer);

    // After the run (or after the Cable has closed the script):
    std::size_t succeeded() const { return succeeded_; }
    std::size_t total() const { return actions_.size(); }
    bool failed() const { return failed_; }
    // The cable has closed (tov ended it, or went silent, or the cable
    // broke: `why`). An action under way then is reported as failed, unless
    // it is the end of the session that it asked for: the S command, whose
    // frame tov took whole (`last_frame_taken`).
    void session_ended(const std::string& why, bool last_frame_taken);

private:
    bool run_one(Peer& peer, const Action& action);
    bool follow_command(Peer& peer, const Action& action, char letter);
    bool do_text_answer(Peer& peer, const Action& action, const std::string& what);
    bool do_send(Peer& peer, const Action& action);
    bool do_batch(Peer& peer, const Action& action, bool catalogue);
    bool do_drive(Peer& peer, const Action& action);
    bool do_frame(Peer& peer, const Action& action);
    bool do_quit(Peer& peer, const Action& action);
    // Takes frames off the line until tov falls silent; returns them as text.
    // `last_frame_end`, when given, gets the port operation at which the last
    // frame ended.
    std::string settle(Peer& peer, std::uint64_t* last_frame_end = nullptr);
    std::string store(const Bytes& image);

    void line(const std::string& text);
    void ok(const Action& action, const std::string& text);
    bool fail(const Action& action, const std::string& text);

    std::vector<Action> actions_;
    std::string out_dir_;
    std::FILE* report_;
    std::size_t current_ = 0;
    std::size_t succeeded_ = 0;
    bool running_ = false;
    bool failed_ = false;
    bool quitting_ = false;  // the action under way sends the S command
    std::vector<std::string> stored_;  // files of the batch under way, stored as they came
};

// CP866 text as readable UTF-8 lines: each CR ends a line; other control
// bytes show as <XX>. Each line gets `indent` in front.
std::vector<std::string> text_lines(const Bytes& cp866);

}  // namespace tov::sim
