// Small Z80 programs for the harness's tests: assembled with pasmo, loaded
// into a machine at 0x6000.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

// A file of this directory, as text.
inline std::string source_file(const std::string& name) {
    std::FILE* f = std::fopen((std::string(TOV_SOURCE_DIR "/tests/zx/") + name).c_str(), "r");
    std::string text;
    char buffer[4096];
    for (std::size_t n; f != nullptr && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    if (f != nullptr) std::fclose(f);
    return text;
}

// The AY interface made ready (ay_init.asm): register 14 selected, its latch
// 0x30 (both lines low, the input pins let go); BC is 0xFFFD after it.
inline const std::string AY_INIT = source_file("ay_init.asm");

// The echo program (echo.asm), assembled here: its include is pasted in.
inline std::string echo_source() {
    std::string text = source_file("echo.asm");
    const std::string include = "        include \"ay_init.asm\"\n";
    text.replace(text.find(include), include.size(), AY_INIT);
    const std::string org = "        org 0x6000\n";
    text.erase(text.find(org), org.size());
    return text;
}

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
