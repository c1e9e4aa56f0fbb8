// The Spectrum as tov-zx makes it unless told otherwise, which the bridge's
// co-simulation (tov-bridge-sim) makes too: a 128K's contention with TR-DOS
// there, the program at 0x6000 on the KEYPAD socket's interface, line
// drivers that skew and slew, keys that bounce. The defaults are as hard
// as the hardware.
#pragma once

#include <cstdint>

#include "zx/machine.h"

namespace tov::zx {

inline constexpr Model DEFAULT_MODEL = Model::zx128;
inline constexpr Interface DEFAULT_INTERFACE = Interface::ay;
inline constexpr std::uint16_t DEFAULT_ORG = 0x6000;
// The PC's data line reaches the Spectrum this much later than its clock
// (and the Spectrum's reaches the PC so), and each change of a line comes
// up to DEFAULT_SLEW_NS later still.
inline constexpr std::int64_t DEFAULT_SKEW_NS = 2000;
inline constexpr std::uint64_t DEFAULT_SLEW_NS = 500;
inline constexpr std::uint64_t DEFAULT_BOUNCE_MS = 5;

// How the lines cross their drivers, in T-states, for a skew and slew in
// nanoseconds; `noise_seed` varies the slews drawn.
inline LineTiming line_timing_ns(std::int64_t skew_ns, std::uint64_t slew_ns, std::uint64_t noise_seed = 0) {
    return {static_cast<double>(skew_ns) * 3.5 / 1000, static_cast<double>(slew_ns) * 3.5 / 1000, noise_seed ^ 0x51E3};
}

// Key bounce of `ms` milliseconds in T-states.
constexpr std::uint64_t bounce_t_states(std::uint64_t ms) { return ms * Z80_HZ / 1000; }

// The system variable PROG (where BASIC's program begins) as a BASIC loader
// leaves it: 23755 on a bare Spectrum, 23867 once TR-DOS has put its own
// variables below it.
inline constexpr std::uint16_t SYSVAR_PROG = 23635;
inline constexpr std::uint16_t PROG_PLAIN = 23755;
inline constexpr std::uint16_t PROG_WITH_TRDOS = 23867;

inline void set_basic_prog(Machine& machine, bool trdos) {
    const std::uint16_t prog = trdos ? PROG_WITH_TRDOS : PROG_PLAIN;
    machine.poke(SYSVAR_PROG, static_cast<std::uint8_t>(prog & 0xFF));
    machine.poke(SYSVAR_PROG + 1, static_cast<std::uint8_t>(prog >> 8));
}

}  // namespace tov::zx
