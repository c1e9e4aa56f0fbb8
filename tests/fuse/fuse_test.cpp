// tovzx outside the project's own harness: in Debian's fuse, with Debian's
// free OpenSE BASIC ROM, on the 48K and on the 128K (the OpenSE stub as its
// ROM 0). The tape is loaded as a user loads it, by typing LOAD "" into
// BASIC, and then the program's menu must appear; with no cable `v` must
// end in "No answer from the PC.", and on a machine without TR-DOS `o` must
// say so and give the menu back.
//
// fuse runs headless on Xvfb at ten times a Spectrum's speed. Keys are
// typed into its window with xdotool; the screen is read from ImageMagick's
// screenshots of the window, cell by cell, through the glyphs of the
// program's own font (spectrum/font.asm) or, for BASIC, of the ROM's
// character set. Every wait is a bounded poll of what the screen says.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_tree.h"
#include "zx/spectrum_screen.h"

namespace tov {
namespace {

using Glyphs = std::map<std::array<std::uint8_t, 8>, std::uint8_t>;

const std::string ROMS = "/usr/share/spectrum-roms/";
// fuse's window at its normal size: the 256x192 screen inside a border of
// 32 pixels left and right, 24 above and below.
const std::string SCREEN_IN_WINDOW = "256x192+32+24";
// The bound of every wait for the screen: 300 polls 50 ms apart, each a
// screenshot, half a minute at the least: far more than a loaded machine
// needs for anything the test waits for.
constexpr int SCREEN_POLLS = 300;
constexpr auto POLL_PACE = std::chrono::milliseconds(50);

// A program on the PATH, or "".
std::string on_path(const std::string& program) {
    std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The ROM's character set, 0x20-0x7F at 0x3D00, as BASIC prints it.
Glyphs rom_glyphs(const std::string& rom) {
    std::ifstream in(rom, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Glyphs glyphs;
    for (int c = 0x20; c < 0x80 && bytes.size() >= 0x4000; ++c) {
        std::array<std::uint8_t, 8> rows{};
        for (int y = 0; y < 8; ++y) rows[y] = static_cast<std::uint8_t>(bytes[0x3D00 + (c - 0x20) * 8 + y]);
        glyphs.emplace(rows, static_cast<std::uint8_t>(c));
    }
    return glyphs;
}

// The screen's 24 rows read through `glyphs` from a 256x192 grey image, one
// byte a pixel; a cell is ink where it is dark, and is matched as it is and
// inverted (light letters on a dark ground). A cell that holds no glyph
// reads as '#'.
std::vector<std::string> read_rows(const std::string& grey, const Glyphs& glyphs) {
    std::vector<std::string> rows;
    for (unsigned row = 0; grey.size() == 256u * 192u && row < 24; ++row) {
        std::string text;
        for (unsigned column = 0; column < 32; ++column) {
            std::array<std::uint8_t, 8> cell{}, inverted{};
            for (unsigned y = 0; y < 8; ++y) {
                for (unsigned x = 0; x < 8; ++x) {
                    const auto level = static_cast<std::uint8_t>(grey[(row * 8 + y) * 256 + column * 8 + x]);
                    if (level < 0x60) cell[y] = static_cast<std::uint8_t>(cell[y] | 0x80u >> x);
                }
                inverted[y] = static_cast<std::uint8_t>(~cell[y]);
            }
            auto found = glyphs.find(cell);
            if (found == glyphs.end()) found = glyphs.find(inverted);
            text += static_cast<char>(found == glyphs.end() ? '#' : found->second);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        rows.push_back(text);
    }
    return rows;
}

// A Spectrum that fuse emulates on a display of its own.
struct Machine {
    const char* name;
    std::vector<std::string> options;  // the machine and its ROMs
};

class Fuse {
public:
    // Starts Xvfb and, on it, fuse with the tape in its player. `skip`
    // says why not, when the X server or fuse cannot run here at all; a
    // fuse that runs without a window is a failure, and `ready` is false.
    Fuse(const Machine& machine, const std::string& tape) {
        const std::string xvfb = on_path("Xvfb");
        fuse_ = on_path("fuse-sdl");
        xdotool_ = on_path("xdotool");
        import_ = on_path("import");
        if (xvfb.empty() || fuse_.empty() || xdotool_.empty() || import_.empty()) {
            skip = "needs Xvfb, fuse-sdl, xdotool and ImageMagick's import (scripts/setup installs them)";
            return;
        }
        // -displayfd: the server takes a free display and names it on
        // standard output. -noreset: it stays up between clients; SDL
        // connects twice as fuse starts, and a server that resets when the
        // first connection ends refuses the second.
        x_ = std::make_unique<test::ChildProcess>(
            xvfb,
            std::vector<std::string>{"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
            test::child_environment({}));
        if (!x_->wait_for_stdout("\n")) {
            skip = "Xvfb cannot run here: " + x_->err();
            return;
        }
        display_ = ":" + x_->out().substr(0, x_->out().find('\n'));
        std::vector<std::string> options = machine.options;
        options.insert(options.end(), {"--no-sound", "--speed", "1000", "--no-autosave-settings", "--no-confirm-actions",
                                       "--traps", "--tape", tape});
        fuse_run_ = std::make_unique<test::ChildProcess>(fuse_, options, environment(), home_.root());
        for (int poll = 0; poll < SCREEN_POLLS && grey().empty(); ++poll) std::this_thread::sleep_for(POLL_PACE);
        ready = !window_.empty();
        if (ready) return;
        // fuse that ended by itself cannot run here; one that runs without
        // showing its window is a failure.
        const test::ChildEnd end = fuse_run_->wait(1000);
        if (end.ended) skip = "fuse cannot run here: " + fuse_run_->err();
        else ADD_FAILURE() << "fuse runs, but its window did not appear: " << fuse_run_->out() << fuse_run_->err();
    }

    // The screen as grey levels, 256x192; empty while fuse's window is not
    // there. SDL may make and drop a window before the one it keeps, so a
    // window that is gone is looked for anew.
    std::string grey() {
        if (window_.empty()) {
            test::ChildRun found = test::run_child(xdotool_, {"search", "--onlyvisible", "--name", "^Fuse"}, environment());
            if (found.end.exit_status != 0) return "";
            window_ = found.out.substr(0, found.out.find('\n'));
        }
        test::ChildRun shot = test::run_child(
            import_, {"-window", window_, "-crop", SCREEN_IN_WINDOW, "+repage", "-colorspace", "gray", "-depth", "8", "gray:-"},
            environment());
        if (shot.end.exit_status == 0 && shot.out.size() == 256u * 192u) return shot.out;
        window_.clear();
        return "";
    }

    // Polls the screen until `seen` says yes of its rows read through
    // `glyphs`. The rows of the last poll are kept in last().
    template <typename Seen>
    bool wait_for(const Glyphs& glyphs, Seen seen) {
        for (int poll = 0; poll < SCREEN_POLLS; ++poll) {
            last_ = read_rows(grey(), glyphs);
            if (!last_.empty() && seen(last_)) return true;
            std::this_thread::sleep_for(POLL_PACE);
        }
        return false;
    }
    bool wait_for_text(const Glyphs& glyphs, const std::string& text) {
        return wait_for(glyphs, [&text](const std::vector<std::string>& rows) {
            return zxtest::joined(rows).find(text) != std::string::npos;
        });
    }
    std::string last() const { return zxtest::joined(last_); }
    // The rows of the last poll.
    const std::vector<std::string>& rows() const { return last_; }

    // Presses a key in fuse's window for `hold` seconds: an X key name
    // ("v", "Return"), or "sym:" and one, which holds SYMBOL SHIFT (fuse's
    // Control) with it.
    void press(const std::string& key, const char* hold) const {
        const bool symbol = key.rfind("sym:", 0) == 0;
        const std::string name = symbol ? key.substr(4) : key;
        std::vector<std::string> args{"windowfocus", window_};
        if (symbol) args.insert(args.end(), {"keydown", "Control_L"});
        args.insert(args.end(), {"keydown", name, "sleep", hold, "keyup", name});
        if (symbol) args.insert(args.end(), {"keyup", "Control_L"});
        test::run_child(xdotool_, args, environment());
    }

    // fuse, then the X server, asked to end, so that the server takes its
    // socket away.
    ~Fuse() {
        for (auto* child : {&fuse_run_, &x_}) {
            if (*child == nullptr) continue;
            ::kill((*child)->pid(), SIGTERM);
            (*child)->wait();
        }
    }

    std::string skip;
    bool ready = false;

private:
    std::vector<std::string> environment() const {
        // fuse keeps no settings between runs and makes no sound.
        return test::child_environment({"DISPLAY=" + display_, "HOME=" + home_.root(), "SDL_AUDIODRIVER=dummy"});
    }

    test::TempTree home_;
    std::string fuse_, xdotool_, import_, display_, window_;
    std::unique_ptr<test::ChildProcess> x_;
    std::unique_ptr<test::ChildProcess> fuse_run_;
    std::vector<std::string> last_;
};

// BASIC's start: the copyright line on the last row of a blank screen.
bool basic_ready(const std::vector<std::string>& rows) {
    for (std::size_t row = 0; row + 1 < rows.size(); ++row)
        if (!rows[row].empty()) return false;
    return rows.back().find("1981") != std::string::npos;
}

const Machine SPECTRUM_48 = {"48K", {"--machine", "48", "--rom-48", ROMS + "opense.rom"}};
const Machine SPECTRUM_128 = {
    "128K", {"--machine", "128", "--rom-128-0", ROMS + "opense-stub.rom", "--rom-128-1", ROMS + "opense.rom"}};

// BASIC's line being typed, on the last row: what it holds, without the
// cursor. The copyright line there at the start, which the first key
// clears, reads as an empty line.
std::string edit_line(const std::vector<std::string>& rows) {
    std::string line = rows.empty() || basic_ready(rows) ? "" : rows.back();
    while (!line.empty() && (line.back() == '#' || line.back() == ' ')) line.pop_back();
    return line;
}

// Types `line` into BASIC a key at a time, each once the screen shows the
// one before, and takes back with DELETE what came twice: BASIC repeats a
// key that it sees held for 0.7 s, which a loaded machine can make of a
// short press at fuse's speed. False when the line does not come.
bool type_basic_line(Fuse& fuse, const Glyphs& basic, const std::string& line) {
    for (int key = 0; key < 4 * static_cast<int>(line.size()); ++key) {
        const std::string typed = edit_line(fuse.rows());
        if (typed == line) return true;
        const bool on_course = line.compare(0, typed.size(), typed) == 0;
        const char next = on_course ? line[typed.size()] : 0;
        fuse.press(next == '"' ? "sym:p" : next != 0 ? std::string(1, next) : "BackSpace", "0.03");
        if (!fuse.wait_for(basic, [&typed](const std::vector<std::string>& rows) { return edit_line(rows) != typed; }))
            return false;
    }
    return edit_line(fuse.rows()) == line;
}

// Loads `tape` as a user does and waits for the program's menu. False, with
// a failure that shows the screen, when it does not come.
bool load_tape(Fuse& fuse, const Glyphs& basic, const Glyphs& tovzx) {
    if (!fuse.wait_for(basic, basic_ready)) {
        ADD_FAILURE() << "BASIC did not start:\n" << fuse.last();
        return false;
    }
    if (!type_basic_line(fuse, basic, "load\"\"")) {
        ADD_FAILURE() << "LOAD \"\" could not be typed:\n" << fuse.last();
        return false;
    }
    fuse.press("Return", "0.03");
    if (!fuse.wait_for_text(tovzx, "tovzx: the Spectrum end of tov")) {
        ADD_FAILURE() << "the menu did not appear:\n" << fuse.last();
        return false;
    }
    return true;
}

TEST(Fuse, TheTapeLoadsAndTheMenuSaysWhatHappensWithoutCableOrTrdos) {
    const Glyphs basic = rom_glyphs(ROMS + "opense.rom");
    if (basic.empty()) GTEST_SKIP() << ROMS << "opense.rom is missing (Debian package opense-basic)";
    const Glyphs tovzx = zxtest::font_glyphs();
    for (const Machine& machine : {SPECTRUM_48, SPECTRUM_128}) {
        SCOPED_TRACE(machine.name);
        Fuse fuse(machine, TOV_SPECTRUM_DIR "/tovzx.tap");
        if (!fuse.skip.empty()) GTEST_SKIP() << fuse.skip;
        if (!fuse.ready || !load_tape(fuse, basic, tovzx)) continue;
        fuse.press("o", "0.1");
        EXPECT_TRUE(fuse.wait_for_text(tovzx, "No TR-DOS: no disk commands.")) << fuse.last();
        // Back at the menu, where a cable command works and its wait ends.
        fuse.press("v", "0.1");
        EXPECT_TRUE(fuse.wait_for_text(tovzx, "No answer from the PC.")) << fuse.last();
    }
}

// The TTL variant's tape is a tape of its own, and loads its program.
TEST(Fuse, TheTtlVariantsTapeLoadsItsMenu) {
    const Glyphs basic = rom_glyphs(ROMS + "opense.rom");
    if (basic.empty()) GTEST_SKIP() << ROMS << "opense.rom is missing (Debian package opense-basic)";
    Fuse fuse(SPECTRUM_48, TOV_SPECTRUM_DIR "/tovzx-ttl.tap");
    if (!fuse.skip.empty()) GTEST_SKIP() << fuse.skip;
    if (fuse.ready) {
        EXPECT_TRUE(load_tape(fuse, basic, zxtest::font_glyphs()));
    }
}

}  // namespace
}  // namespace tov
