// A run of the peer program's actions (peer_actions.h) as one peer script on
// the simulated cable, and what the Spectrum makes of tov's answers. Every
// action reports one line, "WORD: what happened", followed by indented lines
// for texts and files.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/cable.h"
#include "sim/peer_actions.h"
#include "sim/zx_exchanges.h"

namespace tov::sim {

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
    // Waits for the batch that answers a fetch; when none comes, the action
    // is reported here, as done (the mask matched nothing) or failed.
    enum class FetchAnswer { batch, nothing, failed };
    FetchAnswer await_files(Peer& peer, const Action& action, FetchOutcome& out, const std::function<void(const Bytes&)>& keep);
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

}  // namespace tov::sim
