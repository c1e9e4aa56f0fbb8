// Running tov on Linux: host options, the services behind host.h, and the end.
#pragma once

#include "host/host.h"

namespace tov::host {

using ProgramEntry = int (*)(const Services& services, int argc, char** argv);
using HelpEntry = void (*)(Console& console);

// Takes the host options (single arguments that begin with "--") out of the
// command line, makes the Linux services they choose, runs `program` on them
// with the remaining arguments and returns the exit status for main().
// `help` writes the program's own help text, for --help.
int run_on_linux(int argc, char** argv, ProgramEntry program, HelpEntry help);

}  // namespace tov::host
