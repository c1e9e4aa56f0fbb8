// The cable check (--line-test), on any port through the Port interface.
//
// With a loopback plug in place of the Spectrum (PC data wired to peer data,
// PC clock to peer clock), the check drives the two outputs through all four
// combinations of levels and says for each line whether it arrives, is stuck
// high or low, is crossed with the other line, is inverted, or follows
// nothing. It passes only when both lines arrive.
//
// With the Spectrum attached (--line-test=watch), it shows the two input
// lines whenever they change and steps the outputs slowly through the four
// combinations, one line changing at a time, until the space bar or an end
// signal; a meter, LEDs or the Spectrum's own program can follow each line.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "host/line_names.h"

namespace tov::host {

// The two lines of each side, as the data register drives them and the
// status register shows them.
inline constexpr std::uint8_t PC_DATA_BIT = 0x01;
inline constexpr std::uint8_t PC_CLOCK_BIT = 0x02;
inline constexpr std::uint8_t PEER_DATA_BIT = 0x08;
inline constexpr std::uint8_t PEER_CLOCK_BIT = 0x20;

// What one input line did while the outputs went through the four combinations.
enum class LineVerdict { arrives, stuck_low, stuck_high, crossed, inverted, unsteady, follows_nothing };

// The verdict on an input line from what it showed for each output value 0..3
// (bit 0 PC data, bit 1 PC clock), `own` being the output bit wired to it and
// `other` the other one. `steady` is false when the line changed between the
// reads of one combination.
LineVerdict judge_line(const std::array<bool, 4>& seen, std::uint8_t own, std::uint8_t other, bool steady);

// The words for a verdict: "arrives", "stuck low", ...
const char* verdict_text(LineVerdict verdict);

// Runs the loopback check on `port`, writing its report to `out_fd`.
// 0 when both lines arrive, 1 otherwise.
int run_loopback_test(Port& port, Clock& clock, const LineNames& names, int out_fd);

// Watches the inputs while it toggles the outputs, until `end_asked` says
// true (asked after each read of the inputs, every few milliseconds; a read
// that the end cut short is not shown). `live` rewrites one line on a
// terminal; else each change is a line of its own. Returns 0.
int run_line_watch(Port& port, Clock& clock, const LineNames& names, int out_fd, bool live, bool (*end_asked)(void*),
                   void* context);

}  // namespace tov::host
