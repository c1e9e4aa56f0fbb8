// The built tov-zx as a user runs it: its end and exit status, the screens
// and the disk it leaves, its usage errors, and the real tov served over
// both versions of the virtual cable.
#include <gtest/gtest.h>
#include <png.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "host/pure/trdos_image.h"
#include "support/child_process.h"
#include "support/temp_tree.h"
#include "zx/machine.h"
#include "zx/trdos_trap.h"
#include "zx_fixture.h"

namespace tov::zx {
namespace {

const std::vector<std::string> ENV = test::child_environment({"LC_ALL=C.UTF-8"});

std::string program(test::TempTree& tree, const std::string& source) {
    const std::vector<std::uint8_t> bytes = zxtest::assemble(source);
    tree.file("p.bin", std::string(bytes.begin(), bytes.end()));
    return "--bin=" + tree.path("p.bin");
}

std::string echo_program(test::TempTree& tree) { return program(tree, zxtest::echo_source()); }

// The number just before `what` in `text`, or -1.
long long number_before(const std::string& text, const std::string& what) {
    const std::size_t at = text.find(what);
    if (at == std::string::npos) return -1;
    std::size_t from = at;
    while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1]))) --from;
    return from == at ? -1 : std::stoll(text.substr(from, at - from));
}

// The red channel of pixel (0, 0) of a PNG.
int first_red(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return -1;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) return -1;
    return rgb[0];
}

TEST(TovZx, HaltEndsTheRunWithTheScreensAndTheDiskItLeft) {
    // Paper red in the first cell, a sector written, and from frame 2 on
    // paper green; then the end.
    test::TempTree tree("tov-zx-cli");
    const std::string bin = program(tree, R"(
        di
        ld sp,0x6000
        ld a,0x10
        ld (0x5800),a
        ld hl,0x8000
        ld (hl),0x5a
        ld de,0x0100
        ld bc,0x0106
        call 0x3d13
        ld bc,0
wait:   dec bc
        ld a,b
        or c
        jr nz,wait
        ld a,0x20
        ld (0x5800),a
        halt)");
    test::ChildRun run = test::run_child(TOV_ZX_BINARY,
                                         {bin, "--disk=" + tree.path("a.trd"), "--screen=" + tree.path("end.png"),
                                          "--screen-at=1:" + tree.path("f1.png")},
                                         ENV);
    EXPECT_EQ(run.end.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("tov-zx: halted at T-state "), std::string::npos) << run.out;
    // The write: the drive's start, the wait for sector 0 (the machine is
    // less than a turn on), the sector, RET.
    EXPECT_NE(run.out.find("no PC on the cable; 1 TR-DOS calls ("), std::string::npos) << run.out;
    const long long trdos_t = number_before(run.out, " T-states)");
    EXPECT_GE(trdos_t, static_cast<long long>(CALL_T_STATES + SECTOR_T_STATES)) << run.out;
    EXPECT_LE(trdos_t, static_cast<long long>(CALL_T_STATES + TURN_T_STATES + SECTOR_T_STATES + 10)) << run.out;
    EXPECT_EQ(first_red(tree.path("f1.png")), 0xD8);
    EXPECT_EQ(first_red(tree.path("end.png")), 0x00);
    const std::string disk = tree.read("a.trd");
    host::TrdosDisk read_back;
    ASSERT_EQ(host::read_image(host::ImageFormat::trd, reinterpret_cast<const std::uint8_t*>(disk.data()), disk.size(),
                               read_back),
              "");
    EXPECT_EQ(static_cast<std::uint8_t>(disk[16 * 256]), 0x5A);
}

TEST(TovZx, TheFrameLimitEndsAProgramThatRunsOn) {
    test::TempTree tree("tov-zx-cli");
    test::ChildRun run = test::run_child(TOV_ZX_BINARY, {echo_program(tree), "--run-frames=5"}, ENV);
    EXPECT_EQ(run.end.exit_status, 3) << run.out << run.err;
    // At the end of the instruction that reaches frame 5's first T-state.
    const long long t = number_before(run.out, " (frame 5)");
    EXPECT_GE(t, 5 * 69888) << run.out;
    EXPECT_LT(t, 5 * 69888 + 23) << run.out;
}

TEST(TovZx, UsageErrorsAreSaidInOneLine) {
    test::TempTree tree("tov-zx-cli");
    const std::string bin = echo_program(tree);
    tree.file("bad.keys", "10 O\n20 \"{\"\n");
    struct {
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {{}, 2, "tov-zx: give the program with --bin=FILE"},
        {{bin, "--iface=usb"}, 2, "tov-zx: --iface=usb: give ay, ttl or ttl-plain"},
        {{bin, "--machine=16"}, 2, "tov-zx: --machine=16: give 128, 48 or pentagon"},
        {{bin, "--skew=-x"}, 2, "tov-zx: --skew=-x: give nanoseconds from -100000 to 100000"},
        {{bin, "--trdos=maybe"}, 2, "tov-zx: --trdos=maybe: give yes or no"},
        {{bin, "--disk=E:a.trd"}, 2, "tov-zx: --disk=E:a.trd: the drive is A to D"},
        {{bin, "--bad-sector=A"}, 2, "tov-zx: --bad-sector=A: give D:SECTOR, a drive A to D and a sector number"},
        {{bin, "--org=0x100"}, 2, "tov-zx: --org=0x100: give an address in RAM, 0x4000 to 0xFFFF"},
        {{bin, "--screen-at=5"}, 2, "tov-zx: --screen-at=5: give FRAME:FILE.png"},
        {{bin, "--keys=" + tree.path("bad.keys")}, 2,
         "tov-zx: --keys=" + tree.path("bad.keys") + ": line 2: '{' cannot be typed on the Spectrum's keys"},
        {{"--bin=" + tree.path("none.bin")}, 1, "tov-zx: " + tree.path("none.bin") + ": cannot read the program (or it is empty)"},
    };
    for (const auto& c : cases) {
        test::ChildRun run = test::run_child(TOV_ZX_BINARY, c.args, ENV);
        EXPECT_EQ(run.end.exit_status, c.status) << run.err;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line);
    }
}

TEST(TovZx, ServesTheBuiltTovOnEveryVersionOfTheCableInStepWithItsOperations) {
    // The echo program never starts anything: tov listens until the frame
    // limit ends the run and the harness hangs up. Every operation of tov's
    // is 3.5 T-states of the Spectrum's.
    for (int version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        test::TempTree tree("tov-zx-cable");
        const std::uint64_t frames = version == 1 ? 4 : 100;
        test::ChildProcess zx(TOV_ZX_BINARY,
                              {echo_program(tree), "--listen=" + tree.path("cable"), "--run-frames=" + std::to_string(frames)},
                              ENV, tree.root());
        ASSERT_TRUE(zx.wait_for_stdout("listening on")) << zx.out() << zx.err();
        const char* const PORTS[] = {"", "--port=unix:", "--port=unix2:", "--port=shm:"};
        const std::string port = PORTS[version] + tree.path("cable");
        test::ChildRun tov = test::run_child(TOV_BINARY, {"--busy-poll", port}, ENV, "", tree.root());
        test::ChildEnd end = zx.wait();
        EXPECT_EQ(end.exit_status, 3) << zx.out() << zx.err();
        EXPECT_EQ(tov.end.exit_status, 1);
        EXPECT_NE(tov.err.find("closed the connection"), std::string::npos) << tov.err;
        // The run ends at the end of the instruction that reaches the limit:
        // within one instruction's operations of it (23 T-states at most).
        const long long ops = static_cast<long long>(frames * FRAME_T_STATES * 2 / 7);
        EXPECT_NE(zx.out().find("cable version " + std::to_string(version) + ", "), std::string::npos) << zx.out();
        const long long counted = number_before(zx.out(), " port operations");
        EXPECT_GE(counted, ops - 7) << zx.out();
        EXPECT_LE(counted, ops + 8) << zx.out();
        const long long round_trips = number_before(zx.out(), " round trips");
        if (version >= 2) {
            EXPECT_LT(round_trips, 1000) << "a listening tov runs on leases";
        } else {
            EXPECT_GT(round_trips, ops / 2);
        }
    }
}

}  // namespace
}  // namespace tov::zx
