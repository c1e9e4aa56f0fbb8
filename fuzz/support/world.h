// What every fuzz target sets up for one input: the host services as fakes
// (the fuzz peer on the cable, a clock on simulated time, a recording
// console, files in memory and a command interpreter that only records) and
// a session on them as at the program's start.
#pragma once

#include <string>

#include "fuzz/support/input.h"
#include "fuzz/support/mem_files.h"
#include "fuzz/support/peer.h"
#include "sim/doubles/doubles.h"
#include "link/line_link.h"
#include "server/session.h"
#include "sim/trace.h"

namespace tov::fuzz {

// The input of a target that works on the files: a byte of options, then
// the file call that fails (two bytes); the target reads the rest.
struct FilesInput : Input {
    FilesInput(const std::uint8_t* data, std::size_t size)
        : Input(data, size), options(byte()), fault(FilesFault::read(*this)) {}
    std::uint8_t options;
    FilesFault fault;
};

// A trace that keeps no events, only the count of port operations.
struct QuietTrace : sim::Trace {
    QuietTrace() { set_capacity(0); }
};

struct World {
    explicit World(Input& input);
    // With TOV_FUZZ_SHOW set, shows what the run did: for looking at one input.
    ~World();
    void show() const;

    // True when the console shows `text` (CP866) anywhere.
    bool logged(const char* text) const { return console.output().find(text) != std::string::npos; }

    QuietTrace trace;
    FuzzPeer peer;
    sim::SimClock clock;
    sim::SimConsole console;
    MemFiles files;
    MemShell shell;
    LineLink link{peer, clock};
    Session session{link, {peer, clock, console, files, shell}};
};

}  // namespace tov::fuzz
