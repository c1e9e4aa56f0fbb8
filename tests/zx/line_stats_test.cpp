// The figures of the lines: the bit time as the median interval of each
// side's clock rises, and the Spectrum's slowest answers to the PC.
#include <gtest/gtest.h>

#include "zx/line_stats.h"

namespace tov::zx {
namespace {

TEST(ZxLineStats, BitTimesAreTheMedianIntervalOfEachClocksRises) {
    LineStats stats;
    // The PC's clock rises every 100 T-states for 9 bits, then after a long
    // gap (not a bit interval) 3 more at 120; the Spectrum's every 50.
    std::uint64_t t = 1000;
    for (int bit = 0; bit < 10; ++bit, t += 100) {
        stats.pc_changed(0, t, 2);
        stats.pc_changed(0, t + 40, 0);
    }
    t += 100'000;
    for (int bit = 0; bit < 4; ++bit, t += 120) {
        stats.pc_changed(0, t, 3);
        stats.pc_changed(0, t + 40, 1);  // data stays, clock drops
    }
    for (std::uint64_t s = t + 1000; s < t + 1000 + 50 * 8; s += 50) {
        stats.spectrum_changed(0, s, 3);
        stats.spectrum_changed(0, s + 20, 0);
    }
    EXPECT_EQ(stats.pc_rises(), 9u + 3u);
    EXPECT_EQ(stats.median_pc_rise(), 100u);
    EXPECT_EQ(stats.spectrum_rises(), 7u);
    EXPECT_EQ(stats.median_spectrum_rise(), 50u);
    EXPECT_EQ(stats.first_rise(), 1000u);
    EXPECT_EQ(stats.last_rise(), t + 1000 + 50 * 7);
}

TEST(ZxLineStats, AnAnswerCountsTheReadsFromThePcsLatestChange) {
    LineStats stats;
    stats.spectrum_changed(5, 10, 2);  // not an answer: the PC changed nothing yet
    stats.pc_changed(10, 100, 2);
    stats.spectrum_changed(17, 130, 0);  // 7 reads
    stats.pc_changed(20, 200, 0);
    stats.pc_changed(30, 210, 2);        // again before an answer: counted from here
    stats.spectrum_changed(330, 1300, 3);  // 300 reads
    stats.spectrum_changed(400, 1400, 0);  // the Spectrum's own change, no answer
    stats.pc_changed(500, 2000, 3);
    stats.spectrum_changed(540, 2100, 0);  // 40 reads
    stats.pc_changed(600, 3000, 1);
    stats.spectrum_changed(601, 3003, 1);  // 1 read
    stats.pc_changed(700, 4000, 0);
    stats.spectrum_changed(750, 4100, 0);  // 50 reads: the Spectrum's line was up
    stats.pc_changed(900, 6000, 2);
    stats.pc_changed(910, 6010, 0);
    stats.spectrum_changed(2000, 9000, 2);  // 1,090 reads with both sides' lines low: between frames
    EXPECT_EQ(stats.answers(), 6u);
    struct Expected {
        std::uint64_t reads, t_states;
        std::uint8_t pc, spectrum;
    };
    const Expected all[] = {{1090, 6010, 0, 0}, {300, 210, 2, 0}, {50, 4000, 0, 1}};
    const Expected in_handshake[] = {{300, 210, 2, 0}, {50, 4000, 0, 1}, {40, 2000, 3, 0}};
    for (std::size_t i = 0; i < LineStats::SLOWEST; ++i) {
        EXPECT_EQ(stats.slowest()[i].reads, all[i].reads) << i;
        EXPECT_EQ(stats.slowest()[i].t_states, all[i].t_states) << i;
        EXPECT_EQ(stats.slowest()[i].pc_lines, all[i].pc) << i;
        EXPECT_EQ(stats.slowest()[i].spectrum_lines, all[i].spectrum) << i;
        EXPECT_EQ(stats.slowest_in_handshake()[i].reads, in_handshake[i].reads) << i;
        EXPECT_EQ(stats.slowest_in_handshake()[i].t_states, in_handshake[i].t_states) << i;
    }
}

}  // namespace
}  // namespace tov::zx
