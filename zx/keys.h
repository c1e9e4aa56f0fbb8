// The key script: which keys of the 48K's matrix are down, frame by frame.
//
// Each line is "FRAME KEYS": from that frame (69,888 T-states each) the
// keys are pressed one after the other, each held HOLD_FRAMES and let go for
// GAP_FRAMES. A line whose frame comes while an earlier line's keys are
// still going waits for them. KEYS are items separated by blanks:
//   a letter or digit     that key alone (O, o, 5)
//   a key's name          ENTER, SPACE, CAPS (CAPS SHIFT), SYMBOL (SYMBOL
//                         SHIFT), and the CAPS SHIFT pairs BREAK (SPACE),
//                         DELETE (0), EDIT (1), LEFT (5), DOWN (6), UP (7),
//                         RIGHT (8); names in any letter case
//   keys joined by +      held together (CAPS+5, SYMBOL+P)
//   ...*N                 a key or keys held N frames instead (SPACE*50)
//   "TEXT"                typed as the Spectrum types it: a small letter
//                         alone, a capital with CAPS SHIFT, a digit alone,
//                         a space with SPACE, the symbols of the keys' red
//                         legends with SYMBOL SHIFT (! @ # $ % & ' ( ) _
//                         < > ; " = + - ^ : ? / * , .); \" and \\ inside
// Blank lines and lines that begin with # are skipped.
//
// Keys bounce: for `bounce` T-states after each press and each release
// (set_bounce; none by default) every key of the item reads down or up at
// random, changing every BOUNCE_STEP T-states, the same on every run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zx/machine.h"

namespace tov::zx {

inline constexpr std::uint64_t HOLD_FRAMES = 3;
inline constexpr std::uint64_t GAP_FRAMES = 3;
inline constexpr std::uint64_t BOUNCE_STEP = 700;  // 0.2 ms

extern const char* const KEYS_HELP;

// One half-row bit: row 0 (A8) CAPS SHIFT Z X C V ... row 7 (A15) SPACE
// SYMBOL SHIFT M N B, bit 0 the outermost key.
struct Key {
    std::uint8_t row;
    std::uint8_t bit;
};

class KeyScript : public Keyboard {
public:
    // Reads the script. False and a line that says where it is wrong.
    bool parse(const std::string& text, std::string& error);
    void set_bounce(std::uint64_t t_states) { bounce_ = t_states; }
    std::array<std::uint8_t, 8> rows_at(std::uint64_t t_states) const override;

    struct Press {
        std::uint64_t from, to;  // T-states: down from `from` until before `to`
        std::array<std::uint8_t, 8> rows;
    };
    const std::vector<Press>& presses() const { return presses_; }

private:
    std::vector<Press> presses_;
    std::uint64_t bounce_ = 0;
};

}  // namespace tov::zx
