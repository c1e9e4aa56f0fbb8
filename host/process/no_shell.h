// The command interpreter of a tov that runs no commands (--no-shell): every
// command line is refused, with one line on stderr that names it and says
// why, and the peer gets what a command whose interpreter failed to start
// sends.
#pragma once

#include "host/host.h"

namespace tov::host {

class NoShell : public Shell {
public:
    // -1, and nothing runs.
    int run(const char* command_line) override;
};

}  // namespace tov::host
