// Running tov on Linux: host options, the services behind host.h, and the end.
#pragma once

namespace tov::host {

using ProgramEntry = int (*)(int argc, char** argv);
using HelpEntry = void (*)();

// Takes the host options (single arguments that begin with "--") out of the
// command line, installs the Linux services they choose, runs `program` with
// the remaining arguments and returns the exit status for main(). `help`
// writes the program's own help text, for --help.
int run_on_linux(int argc, char** argv, ProgramEntry program, HelpEntry help);

}  // namespace tov::host
