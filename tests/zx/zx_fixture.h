// Small Z80 programs for the harness's tests: assembled with pasmo, loaded
// into a machine at 0x6000.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_tree.h"
#include "zx/machine.h"

namespace tov::zxtest {

inline constexpr std::uint16_t ORG = 0x6000;

// The bytes pasmo makes of `source` (ORG is set before it); fails the test
// with pasmo's messages when it cannot assemble it.
inline std::vector<std::uint8_t> assemble(const std::string& source) {
    test::TempTree tree("tov-zx-asm");
    tree.file("in.asm", "        org 0x6000\n" + source + "\n");
    test::ChildRun run = test::run_child(TOV_PASMO, {"--bin", tree.path("in.asm"), tree.path("out.bin")}, {});
    EXPECT_EQ(run.end.exit_status, 0) << run.out << run.err << source;
    const std::string bytes = tree.has("out.bin") ? tree.read("out.bin") : "";
    return {bytes.begin(), bytes.end()};
}

// The AY interface made ready: register 14 selected, its latch 0x30 (both
// lines low, the input pins let go); BC is 0xFFFD after it.
inline const char* const AY_INIT = R"(
        di
        ld sp,0x6000
        ld bc,0xfffd
        ld a,14
        out (c),a
        ld b,0xbf
        ld a,0x30
        out (c),a
        ld b,0xff
        ld a,7
        out (c),a
        ld b,0xbf
        ld a,0x40
        out (c),a
        ld b,0xff
        ld a,14
        out (c),a
)";

inline void load(zx::Machine& machine, const std::string& source) {
    const std::vector<std::uint8_t> bytes = assemble(source);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(machine.load(bytes.data(), bytes.size(), ORG));
}

// Runs until HALT with interrupts off, at most `limit` T-states.
inline void run_to_halt(zx::Machine& machine, std::uint64_t limit = 10'000'000) {
    machine.run_until(limit);
    ASSERT_TRUE(machine.halted()) << "PC " << machine.reg(zx::Reg::pc) << " at T-state " << machine.t_states();
}

}  // namespace tov::zxtest
