// The main program: start-up, the serving loop and the end.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "server/session.h"

namespace tov {

inline constexpr const char* PROGRAM_TITLE = "-= Tervask-Obrin-Velamor v1.12 =-";

// The idle main loop: once this many turns in a row have passed without a
// start request or a frame (and with no start handshake under way), each turn
// looks at the line with a single listen poll and then rests IDLE_PAUSE_US,
// until the next request. A rest never falls inside an exchange or a receive
// attempt, and it is short enough that a request raised during it is
// answered within a millisecond.
//
// When the port knows the status for the whole of a turn's poll (the virtual
// cable's lease), that turn cannot see a request. The loop then runs up to
// IDLE_LEASED_TURNS such turns back to back and rests all their rests at
// once: the turns keep their pace on average, and tov wakes a twelfth as
// often, and waking is most of what resting costs. A turn that asks the peer
// rests IDLE_PAUSE_US at once, so a request is still answered within that of
// the read that shows it.
inline constexpr std::uint16_t IDLE_TURNS_BEFORE_PAUSE = 100;
inline constexpr std::uint16_t IDLE_PAUSE_US = 700;
inline constexpr std::uint16_t IDLE_LEASED_TURNS = 12;

// Call with: the session, as made for this run, and the program's
// arguments, the program name first (host options already taken out).
// Opens the link and serves the peer. Returns: the exit status (0 on every
// orderly end).
int run_program(Session& s, int argc, char** argv);

// Writes the help text.
void show_help(host::Console& console);

}  // namespace tov
