// The keyboard terminal's mode. While tov serves, a terminal on its standard
// input reads single keys without echo; a command that tov runs, and every end
// of the program, get the terminal's own mode back.
#pragma once

namespace tov::host {

// Puts the terminal `fd` into key mode (non-canonical, no echo, signals kept)
// and remembers the mode it had. False, and nothing changed, when `fd` is no
// terminal.
bool enter_key_mode(int fd);

// Gives the terminal back the mode it had before enter_key_mode. Does nothing
// when key mode is not on. Safe in a signal handler and safe to repeat.
void leave_key_mode();

// Returns to key mode after leave_key_mode, for the terminal that
// enter_key_mode took; does nothing when there is none.
void resume_key_mode();

// Forgets the terminal after leaving key mode (the program has ended).
void release_terminal();

}  // namespace tov::host
