// The verdict on one input line of the loopback check, from the levels it
// showed for the four combinations of the outputs.
#include "host/process/line_test.h"

#include <gtest/gtest.h>

namespace tov::host {
namespace {

TEST(LineTest, JudgesEachWayALineCanBeWired) {
    struct Case {
        const char* wiring;
        std::array<bool, 4> seen;  // for outputs 0..3: bit 0 PC data, bit 1 PC clock
        bool steady;
        LineVerdict data;  // the verdict on the peer data line, wired to PC data
    };
    const Case cases[] = {
        {"straight", {false, true, false, true}, true, LineVerdict::arrives},
        {"open wire", {false, false, false, false}, true, LineVerdict::stuck_low},
        {"open input", {true, true, true, true}, true, LineVerdict::stuck_high},
        {"swapped wires", {false, false, true, true}, true, LineVerdict::crossed},
        {"inverting buffer", {true, false, true, false}, true, LineVerdict::inverted},
        {"loose contact", {false, true, false, true}, false, LineVerdict::unsteady},
        {"both outputs joined", {false, true, true, true}, true, LineVerdict::follows_nothing},
    };
    for (const Case& c : cases) EXPECT_EQ(judge_line(c.seen, PC_DATA_BIT, PC_CLOCK_BIT, c.steady), c.data) << c.wiring;
    // The clock line, wired to PC clock: its own bit decides.
    EXPECT_EQ(judge_line({false, false, true, true}, PC_CLOCK_BIT, PC_DATA_BIT, true), LineVerdict::arrives);
    EXPECT_EQ(judge_line({false, true, false, true}, PC_CLOCK_BIT, PC_DATA_BIT, true), LineVerdict::crossed);
}

}  // namespace
}  // namespace tov::host
