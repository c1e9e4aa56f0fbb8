// The letter commands, from the peer's remote command frames and from the command line.
#pragma once

#include "protocol/session.h"
#include "server/session.h"

namespace tov {

// Logs the program's end ("End programm") and ends the console line: at the
// S command and when the operator ends tov.
void log_program_end(ProtocolSession& s);

// Call with: a NUL-terminated command string: the letter (either case), a
// separator, then the parameter. The string is changed in place (the
// parameter is cut at its first blank or CR).
void run_command(Session& s, char* command);

}  // namespace tov
