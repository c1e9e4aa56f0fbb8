// The emulated Spectrum's CPU side: the cable interfaces' ports and lines,
// noise, the slowest timing, the program's end and the frame interrupt,
// and the keyboard port.
#include <gtest/gtest.h>

#include <set>

#include "zx/keys.h"
#include "zx/machine.h"
#include "zx_fixture.h"

namespace tov::zx {
namespace {

using zxtest::AY_INIT;

struct LinesCase {
    const char* title;
    Interface iface;
    std::string source;     // run to its HALT
    std::uint8_t pc_lines;  // the PC's lines while it runs
    std::uint8_t spectrum;  // the Spectrum's lines at the end
    int stored;             // the byte at 0x8000 at the end, -1: not looked at
};

TEST(ZxMachine, InterfacePortsCarryTheLines) {
    const std::string TTL_INIT = "        di\n";
    const LinesCase cases[] = {
        {"AY port A still an input: both lines float high", Interface::ay, "        di\n        halt", 0, 3, -1},
        {"AY bit 0 is the data line", Interface::ay, std::string(AY_INIT) + "ld b,0xbf\nld a,1\nout (c),a\nhalt", 0, 1, -1},
        {"AY bit 1 is the clock line", Interface::ay, std::string(AY_INIT) + "ld b,0xbf\nld a,2\nout (c),a\nhalt", 0, 2, -1},
        {"AY bits 2-7 drive no line", Interface::ay, std::string(AY_INIT) + "ld b,0xbf\nld a,0xfc\nout (c),a\nhalt", 0, 0, -1},
        {"AY latch bits 4 and 5 of 0 hold the PC's lines low", Interface::ay,
         std::string(AY_INIT) + "ld b,0xbf\nld a,0x20\nout (c),a\nld b,0xff\nin a,(c)\nld (0x8000),a\nhalt", 3, 0, 0x20},
        {"AY write with A1 high is no AY port", Interface::ay,
         std::string(AY_INIT) + "ld bc,0xbfff\nld a,3\nout (c),a\nhalt", 0, 0, -1},
        {"AY another register selected", Interface::ay,
         std::string(AY_INIT) + "ld a,15\nout (c),a\nld b,0xbf\nld a,3\nout (c),a\nhalt", 0, 0, -1},
        {"AY reads PC data on bit 4", Interface::ay, std::string(AY_INIT) + "in a,(c)\nld (0x8000),a\nhalt", 1, 0, 0x10},
        {"AY reads PC clock on bit 5", Interface::ay, std::string(AY_INIT) + "in a,(c)\nld (0x8000),a\nhalt", 2, 0, 0x20},
        {"AY read keeps the latch's other bits", Interface::ay,
         std::string(AY_INIT) + "ld b,0xbf\nld a,0xf3\nout (c),a\nld b,0xff\nin a,(c)\nld (0x8000),a\nhalt", 1, 3, 0xD3},
        {"TTL latch at 0xFB", Interface::ttl, TTL_INIT + "ld a,2\nout (0xfb),a\nhalt", 0, 2, -1},
        {"TTL latch decodes the low byte alone", Interface::ttl, TTL_INIT + "ld bc,0x12fb\nld a,1\nout (c),a\nhalt", 0, 1, -1},
        {"TTL no latch at 0x3F", Interface::ttl, TTL_INIT + "ld a,3\nout (0x3f),a\nhalt", 0, 0, -1},
        {"TTL ignores the AY", Interface::ttl, std::string(AY_INIT) + "ld b,0xbf\nld a,3\nout (c),a\nhalt", 0, 0, -1},
        {"Kempston reads both PC lines high as 0 at 0x1F", Interface::ttl, TTL_INIT + "in a,(0x1f)\nld (0x8000),a\nhalt", 3, 0, 0x00},
        {"Kempston reads the PC clock alone", Interface::ttl, TTL_INIT + "in a,(0x1f)\nld (0x8000),a\nhalt", 2, 0, 0x01},
        {"Kempston reads both lines low as 1", Interface::ttl, TTL_INIT + "in a,(0x1f)\nld (0x8000),a\nhalt", 0, 0, 0x03},
        {"a plain TTL port reads both PC lines at 0x1F", Interface::ttl_plain, TTL_INIT + "in a,(0x1f)\nld (0x8000),a\nhalt", 3, 0, 0x03},
        {"a plain TTL port reads the PC clock alone", Interface::ttl_plain, TTL_INIT + "in a,(0x1f)\nld (0x8000),a\nhalt", 2, 0, 0x02},
    };
    for (const LinesCase& c : cases) {
        SCOPED_TRACE(c.title);
        Machine machine(c.iface);
        zxtest::load(machine, c.source);
        machine.set_pc_lines(c.pc_lines);
        zxtest::run_to_halt(machine);
        EXPECT_EQ(machine.spectrum_lines(), c.spectrum);
        if (c.stored >= 0) {
            EXPECT_EQ(machine.peek(0x8000), c.stored);
        }
    }
}

TEST(ZxMachine, NoiseFillsOnlyTheBitsWithoutALine) {
    // 64 reads stored at 0x8000 with the PC's data high and clock low.
    const std::string ay = std::string(AY_INIT) + "ld hl,0x8000\nloop: in a,(c)\nld (hl),a\ninc l\njr nz,loop\nhalt";
    const std::string ttl = "di\nld hl,0x8000\nloop: in a,(0x1f)\nld (hl),a\ninc l\njr nz,loop\nhalt";
    struct {
        Interface iface;
        std::string source;
        std::uint8_t lines_mask, lines;
    } cases[] = {{Interface::ay, ay, 0x30, 0x10}, {Interface::ttl, ttl, 0x03, 0x02}};
    for (const auto& c : cases) {
        Machine machine(c.iface);
        zxtest::load(machine, c.source);
        machine.set_noise(7);
        machine.set_pc_lines(1);
        zxtest::run_to_halt(machine);
        std::set<int> others;
        for (int i = 0; i < 256; ++i) {
            const std::uint8_t v = machine.peek(static_cast<std::uint16_t>(0x8000 + i));
            EXPECT_EQ(v & c.lines_mask, c.lines) << i;
            others.insert(v & ~c.lines_mask);
        }
        EXPECT_GT(others.size(), 16u);
    }
}

TEST(ZxMachine, SlowestTimingWaitsSixTStatesOnEveryContendedAccess) {
    // DI, ten NOPs, OUT (n),A and HALT from 0x6000: 15 accesses of contended
    // memory or ports (the fetches, OUT's operand and its port write).
    std::string source = "di\n";
    for (int i = 0; i < 10; ++i) source += "nop\n";
    source += "out (0xfe),a\nhalt";
    Machine normal, slowest;
    zxtest::load(normal, source);
    zxtest::load(slowest, source);
    slowest.set_worst_contention(true);
    zxtest::run_to_halt(normal);
    zxtest::run_to_halt(slowest);
    EXPECT_EQ(normal.t_states(), 4u + 10 * 4 + 11 + 4);
    EXPECT_EQ(slowest.t_states() - normal.t_states(), 15u * 6);
}

TEST(ZxMachine, TheUlaHoldsUpAccessesOnDisplayLinesAsEachModelDoes) {
    struct {
        Model model;
        std::uint64_t t, delay;
    } cases[] = {
        {Model::zx48, 14334, 0}, {Model::zx48, 14335, 6}, {Model::zx48, 14336, 5}, {Model::zx48, 14340, 1},
        {Model::zx48, 14341, 0}, {Model::zx48, 14343, 6}, {Model::zx48, 14335 + 128, 0}, {Model::zx48, 14335 + 224, 6},
        {Model::zx48, 14335 + 192 * 224, 0}, {Model::zx48, 69888 + 14335, 6}, {Model::zx128, 14335, 0},
        {Model::zx128, 14361, 6}, {Model::zx128, 14361 + 228, 6}, {Model::zx128, 70908 + 14362, 5},
        {Model::pentagon, 14335, 0},
    };
    for (const auto& c : cases) {
        Machine machine;
        machine.set_model(c.model);
        EXPECT_EQ(machine.ula_delay(c.t), c.delay) << static_cast<int>(c.model) << " at " << c.t;
    }
    // A frame's worth of a loop runs slower from 0x6000 on the 48K than
    // from 0x8000; code above 0x8000, and the Pentagon, are never held up.
    const std::string loop = "di\nld bc,3000\nloop: dec bc\nld a,b\nor c\njr nz,loop\nhalt";
    std::uint64_t took[3] = {};
    for (int i = 0; i < 3; ++i) {
        Machine machine;
        machine.set_model(i == 2 ? Model::pentagon : Model::zx48);
        const std::vector<std::uint8_t> bytes = zxtest::assemble(loop);
        ASSERT_TRUE(machine.load(bytes.data(), bytes.size(), i == 1 ? 0x8000 : 0x6000));
        zxtest::run_to_halt(machine);
        took[i] = machine.t_states();
    }
    const std::uint64_t plain = 4 + 10 + 3000 * 26 - 5 + 4;
    EXPECT_EQ(took[1], plain);
    EXPECT_EQ(took[2], plain);
    EXPECT_GT(took[0], plain + 5000);
}

TEST(ZxMachine, ThePcsDataLineComesAfterItsClockOrBeforeAsSkewed) {
    // The PC raises both lines at T-state 1000; the program reads register 14
    // into 0x8000 on as fast as it can. Some read sees the clock without the
    // data when the data comes later, the data without the clock when it
    // comes first, and none sees either before its time.
    const std::string source = std::string(AY_INIT) + "ld hl,0x8000\nloop: in a,(c)\nld (hl),a\ninc l\njr nz,loop\nhalt";
    struct {
        double data_after_clock;
        std::uint8_t alone;  // the register bit seen alone
    } cases[] = {{40, 0x20}, {-40, 0x10}};
    for (const auto& c : cases) {
        Machine machine;
        zxtest::load(machine, source);
        machine.set_line_timing({c.data_after_clock, 0, 0});
        machine.run_until(60);
        machine.set_pc_lines(3, 1'000'000);
        zxtest::run_to_halt(machine);
        bool alone = false, both = false;
        for (int i = 0; i < 256; ++i) {
            const std::uint8_t v = machine.peek(static_cast<std::uint16_t>(0x8000 + i)) & 0x30;
            alone = alone || v == c.alone;
            both = both || v == 0x30;
            EXPECT_TRUE(v == 0 || v == c.alone || v == 0x30) << i << " " << int(v);
        }
        EXPECT_TRUE(alone) << c.data_after_clock;
        EXPECT_TRUE(both);
    }
}

TEST(ZxMachine, OnlyHaltWithInterruptsOffEndsTheRunAndTheFrameInterruptWakesHalt) {
    // IM 2 through a table at 0x80FF (the bus gives 0xFF): the handler ends the run.
    Machine machine;
    zxtest::load(machine, R"(
        di
        ld sp,0x6000
        ld a,0x80
        ld i,a
        im 2
        ld hl,handler
        ld (0x80ff),hl
        ei
wait:   halt
        jr wait
handler:
        di
        halt)");
    machine.run_until(FRAME_T_STATES - 100);
    EXPECT_FALSE(machine.halted());
    zxtest::run_to_halt(machine, 2 * FRAME_T_STATES);
    EXPECT_GE(machine.t_states(), FRAME_T_STATES);
    EXPECT_LT(machine.t_states(), FRAME_T_STATES + INT_LENGTH + 19 + 4 + 4);
}

TEST(ZxMachine, KeyboardPortShowsTheScriptsKeysInTheirHalfRow) {
    // Waits until O (half-row 0xDFFE, bit 1) is down; the first look and
    // the Z-V half-row at that moment go to 0x8000 and 0x8001.
    Machine machine;
    KeyScript keys;
    std::string error;
    ASSERT_TRUE(keys.parse("2 O\n", error)) << error;
    machine.set_keyboard(&keys);
    zxtest::load(machine, R"(
        di
        ld a,0xdf
        in a,(0xfe)
        ld (0x8000),a
poll:   ld a,0xdf
        in a,(0xfe)
        bit 1,a
        jr nz,poll
        ld a,0xfe
        in a,(0xfe)
        ld (0x8001),a
        halt)");
    zxtest::run_to_halt(machine, 10 * FRAME_T_STATES);
    EXPECT_EQ(machine.peek(0x8000), 0xFF);
    EXPECT_EQ(machine.peek(0x8001), 0xFF);
    EXPECT_GE(machine.t_states(), 2 * FRAME_T_STATES);
    EXPECT_LT(machine.t_states(), 2 * FRAME_T_STATES + 100);
}

}  // namespace
}  // namespace tov::zx
