// What the build makes of the Spectrum's program for a user to load: the
// tape with its BASIC loader, as Debian's tzxlist (fuse-emulator-utils) reads
// it, and the TR-DOS boot disk, as the project's image reader reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "host/pure/trdos_image.h"
#include "support/child_process.h"
#include "spectrum_screen.h"
#include "support/temp_tree.h"
#include "zx/keys.h"
#include "zx/screen_png.h"
#include "zx/machine.h"

namespace tov::zxtest {
namespace {

namespace fs = std::filesystem;

std::string built(const char* name) {
    return (fs::path(TOV_ZX_BINARY).parent_path().parent_path() / "spectrum" / name).string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program on the PATH, or "".
std::string on_path(const std::string& program) {
    std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

TEST(SpectrumBuild, TheTapeHoldsABasicLoaderAndTheProgramAtItsOrigin) {
    const std::string tzxlist = on_path("tzxlist");
    ASSERT_NE(tzxlist, "") << "tzxlist (Debian package fuse-emulator-utils) is not installed";
    for (const std::string variant : {"tovzx", "tovzx-ttl"}) {
        SCOPED_TRACE(variant);
        const std::size_t size = read_file(built((variant + ".bin").c_str())).size();
        ASSERT_GT(size, 0u);
        test::ChildRun run = test::run_child(tzxlist, {built((variant + ".tap").c_str())}, test::child_environment({}));
        ASSERT_EQ(run.end.exit_status, 0) << run.err;
        EXPECT_NE(run.out.find("Program: \"loader    \" LINE 10"), std::string::npos) << run.out;
        const std::string name = (variant + "          ").substr(0, 10);
        EXPECT_NE(run.out.find("Bytes: \"" + name + "\" CODE  24576, " + std::to_string(size) + "\n"), std::string::npos)
            << run.out;
        std::size_t passes = 0;
        for (std::size_t at = run.out.find("(PASS)"); at != std::string::npos; at = run.out.find("(PASS)", at + 1)) ++passes;
        EXPECT_EQ(passes, 4u) << run.out;  // two headers, two data blocks
        EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
    }
}

TEST(SpectrumBuild, TheBootDiskRunsTheProgramFromItsCodeFile) {
    for (const std::string variant : {"tovzx", "tovzx-ttl"}) {
        SCOPED_TRACE(variant);
        const std::string program = read_file(built((variant + ".bin").c_str()));
        const std::string bytes = read_file(built((variant + ".trd").c_str()));
        ASSERT_GT(program.size(), 0u);
        host::TrdosDisk disk;
        ASSERT_EQ(host::read_image(host::ImageFormat::trd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                   disk),
                  "");
        ASSERT_EQ(disk.count, 2u);
        const host::TrdosFile& boot = disk.files[0];
        const host::TrdosFile& code = disk.files[1];
        EXPECT_EQ(std::string(boot.name.begin(), boot.name.end()) + static_cast<char>(boot.type), "boot    B");
        EXPECT_EQ(std::string(code.name.begin(), code.name.end()) + static_cast<char>(code.type), "tovzx   C");
        EXPECT_EQ(code.start, 0x6000);
        EXPECT_EQ(code.length, program.size());
        EXPECT_EQ(bytes.substr(code.offset, program.size()), program);
        // The BASIC line loads "tovzx" through TR-DOS and enters it at 24576;
        // behind the program the autostart mark and line 10.
        const std::string basic = bytes.substr(boot.offset, boot.length + 4u);
        EXPECT_NE(basic.find("\xEF\"tovzx\"\xAF"), std::string::npos);                 // LOAD "tovzx" CODE
        EXPECT_NE(basic.find("\xF9\xC0" "24576"), std::string::npos);                 // RANDOMIZE USR 24576
        EXPECT_EQ(basic.substr(boot.length), std::string("\x80\xAA\x0A\x00", 4));
    }
}

// The built program in `machine`, with the key script `script`.
void load_program(zx::Machine& machine, zx::KeyScript& keys, const std::string& script) {
    const std::string program = read_file(built("tovzx.bin"));
    ASSERT_GT(program.size(), 0u);
    std::string error;
    ASSERT_TRUE(keys.parse(script, error)) << error;
    machine.set_keyboard(&keys);
    ASSERT_TRUE(machine.load(reinterpret_cast<const std::uint8_t*>(program.data()), program.size(), 0x6000));
}

// Register 14 carries the RS-232 lines besides the KEYPAD's: the program
// keeps its RS-232 outputs (bits 2 and 3) at their idle 1 and writes 1 to
// every input bit (4-7), resting and while it asks the PC for a frame.
TEST(SpectrumBuild, TheProgramLeavesRegister14sOtherBitsAsTheRomKeepsThem) {
    zx::Machine machine;
    zx::KeyScript keys;
    ASSERT_NO_FATAL_FAILURE(load_program(machine, keys, "20 v\n"));
    machine.run_until(10 * zx::FRAME_T_STATES);
    EXPECT_EQ(machine.ay_register(zx::AY_PORT_A), 0xFC) << "resting: both lines low";
    machine.run_until(40 * zx::FRAME_T_STATES);
    EXPECT_EQ(machine.ay_register(zx::AY_PORT_A), 0xFE) << "a start request: the clock high";
    EXPECT_EQ(machine.ay_register(zx::AY_MIXER) & zx::AY_PORT_A_OUTPUT, zx::AY_PORT_A_OUTPUT);
}

// The line check (L): the Spectrum's lines step through the four
// combinations about a second apart, one line at a time; the PC's lines
// show live on row 23; SPACE ends it with both lines low.
TEST(SpectrumBuild, TheLineCheckStepsTheSpectrumsLinesAndShowsThePcs) {
    zx::Machine machine;
    zx::KeyScript keys;
    ASSERT_NO_FATAL_FAILURE(load_program(machine, keys, "20 l\n300 SPACE\n"));
    test::TempTree tree("tov-zx-linecheck");
    auto row = [&](int r) {
        EXPECT_EQ(zx::write_screen_png(machine.screen(), tree.path("s.png")), "");
        const std::vector<std::string> rows = screen_text(tree.path("s.png"));
        return rows.size() == 24 ? rows[static_cast<std::size_t>(r)] : std::string("(no screen)");
    };
    std::vector<std::pair<std::uint64_t, std::uint8_t>> steps;  // frame, the Spectrum's lines from then
    for (std::uint64_t frame = 21; frame < 300; ++frame) {
        machine.run_until(frame * zx::FRAME_T_STATES);
        if (steps.empty() || steps.back().second != machine.spectrum_lines()) steps.emplace_back(frame, machine.spectrum_lines());
        if (frame == 60) machine.set_pc_lines(1);
        if (frame == 70) {
            EXPECT_EQ(row(23), "PC:       data 1 clock 0");
        }
        if (frame == 80) machine.set_pc_lines(2);
        if (frame == 90) {
            EXPECT_EQ(row(23), "PC:       data 0 clock 1");
            machine.set_pc_lines(0);  // not a start request when the menu is back
        }
        if (frame == 100) {
            const int lines = machine.spectrum_lines();
            EXPECT_EQ(row(22), "Spectrum: data " + std::to_string(lines & 1) + " clock " + std::to_string(lines >> 1));
        }
    }
    ASSERT_EQ(steps.size(), 6u);
    const std::uint8_t order[] = {0, 1, 3, 2, 0, 1};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].second, order[i]) << i;
        if (i >= 1 && i + 1 < steps.size()) {
            EXPECT_GE(steps[i + 1].first - steps[i].first, 40u) << "about a second, " << i;
            EXPECT_LE(steps[i + 1].first - steps[i].first, 60u) << "about a second, " << i;
        }
    }
    machine.run_until(320 * zx::FRAME_T_STATES);
    EXPECT_EQ(machine.spectrum_lines(), 0);
    EXPECT_EQ(row(23), "Line check ended.");
}

}  // namespace
}  // namespace tov::zxtest
