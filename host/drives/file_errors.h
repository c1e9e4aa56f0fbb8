// Why a file could not be made or read, for the operator. tov's log says
// that a file failed ("невозможно создать файл!"); beside it, one line on
// stderr gives the reason that the file services know:
//
//   tov: cannot create C:\GAMES\HELLO.$C: No space left on device
//
// The log and the cable stay as they are. The formatting makes no system
// call, so that it is tested on strings.
#pragma once

#include <string>

namespace tov::host {

// The full DOS path (CP866) that `name` names: `name` itself when it begins
// with a drive; the current directory's drive and `name` when it begins with
// a backslash; else `current_dir`, a backslash and `name`.
std::string full_dos_path(const char* current_dir, const char* name);

// "tov: cannot ACTION PATH: REASON\n", PATH (CP866) in UTF-8 and REASON
// the system's text for the errno value `error`.
std::string file_failure_line(const char* action, const std::string& dos_path, int error);

// The same with the reason in words (UTF-8) instead of the system's text.
std::string file_failure_line(const char* action, const std::string& dos_path, const std::string& reason);

// Writes the line for a call on `name` (CP866) that failed with `error` to
// stderr, on a line of its own; `current_dir` completes a relative name.
// `reason`, when given, says why in words instead of the system's text.
// Nothing when `error` is 0 (no reason known).
void write_file_failure(const char* action, const char* current_dir, const char* name, int error,
                        const std::string& reason = {});

}  // namespace tov::host
