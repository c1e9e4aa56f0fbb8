// The bridge's firmware in simavr, wired to the emulated Spectrum that runs
// the Spectrum's own program, with this test as the PC: tov's bridge port
// and its frame-level link through a pseudo-terminal behind the modelled
// USB-serial chip. The Spectrum asks for the PC's version; the test
// answers as tov would, and the Spectrum's screen shows what came.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/ports/bridge_port.h"
#include "line_watch.h"
#include "spectrum_screen.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

namespace fs = std::filesystem;

std::string spectrum_program() {
    return (fs::path(TOV_BRIDGE_SIM).parent_path().parent_path() / "spectrum" / "tovzx.bin").string();
}

TEST(BridgeCosim, TheSpectrumsVersionRequestIsServedThroughTheFirmwareAtOneAndFourMillisecondsAndDamagedBytes) {
    struct Case {
        const char* latency_us;
        const char* damage;  // every Nth serial byte, each way ("0": none)
    };
    for (const Case& c : {Case{"1000", "0"}, Case{"4000", "97"}}) {
        SCOPED_TRACE(std::string(c.latency_us) + " us, damage " + c.damage);
        test::TempTree tree("tov-bridge-cosim");
        // v at frame 20; three version requests, the screen after the last.
        tree.file("keys.txt", "20 v\n120 v\n220 v\n");
        test::ChildProcess sim(TOV_BRIDGE_SIM,
                               {"--hex=" TOV_BRIDGE_HEX, "--bin=" + spectrum_program(), "--pty=" + tree.path("tty"),
                                "--keys=" + tree.path("keys.txt"), "--run-frames=300", "--screen=" + tree.path("end.png"),
                                std::string("--latency-us=") + c.latency_us, std::string("--damage=") + c.damage},
                               test::child_environment({}), tree.root());
        ASSERT_TRUE(sim.wait_for_stdout("serial port")) << sim.out() << sim.err();
        BridgePort port(tree.path("tty"), "bridge:" + tree.path("tty"));
        ASSERT_EQ(port.open(), "");
        Link& link = port.link();
        Frame frame{};
        int answered = 0;
        // The main loop's turns until the third request is served; then the
        // machines run on by themselves to the frame limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (answered < 3 && std::chrono::steady_clock::now() < deadline) {
            if (!link.receive_frame(frame)) continue;
            ASSERT_EQ(frame.length, 1u);
            ASSERT_EQ(frame.payload[0], 0x0F) << "the version request";
            const std::string text = "bridge " + std::to_string(++answered);
            frame.length = static_cast<std::uint16_t>(text.size());
            std::copy(text.begin(), text.end(), frame.payload.begin());
            EXPECT_TRUE(link.send_frame(frame));
        }
        port.release();  // the sim sees tov go and runs on to its end
        EXPECT_EQ(sim.wait(120'000).exit_status, 3) << sim.out() << sim.err();
        EXPECT_EQ(answered, 3);
        EXPECT_GE(link.start_requests(), 3u);
        const std::string screen = zxtest::joined(zxtest::screen_text(tree.path("end.png")));
        EXPECT_NE(screen.find("Version of the PC:\nbridge 3\n"), std::string::npos) << screen;
        if (std::string(c.damage) != "0") {
            EXPECT_EQ(sim.out().find(" 0 bytes damaged"), std::string::npos) << sim.out();
        }
    }
}

// The board with its outputs wired back to its inputs, the line test's plug.
std::vector<std::string> loopback_sim(const test::TempTree& tree) {
    return {"--hex=" TOV_BRIDGE_HEX, "--bin=" + spectrum_program(), "--pty=" + tree.path("tty"), "--loopback",
            "--run-frames=100"};
}

TEST(BridgeCosim, TheLineTestGoesThroughTheBoardAndPassesWithALoopbackOnItsPins) {
    // The built tov's --line-test, each register access a round trip to the
    // firmware, which sets and reads its pins.
    test::TempTree tree("tov-bridge-lines");
    test::ChildProcess sim(TOV_BRIDGE_SIM, loopback_sim(tree), test::child_environment({}), tree.root());
    ASSERT_TRUE(sim.wait_for_stdout("serial port")) << sim.out() << sim.err();
    const test::ChildRun run = test::run_child(TOV_BINARY, {"--port=bridge:" + tree.path("tty"), "--line-test"},
                                               test::child_environment({"LC_ALL=C.UTF-8"}));
    EXPECT_EQ(run.end.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("PC data (pin D6) -> peer data (pin D4): arrives\n"
                           "PC clock (pin D7) -> peer clock (pin D5): arrives\n"
                           "Both lines pass.\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(sim.wait(120'000).exit_status, 3) << sim.out() << sim.err();
}

TEST(BridgeCosim, TheWatchThroughTheBoardShowsEachStepOfItsLoopbackAndLeavesTheLinesLow) {
    // The firmware sets and reads its pins for each of the watch's steps,
    // a hundred reads apart; after the watch the loopback reads both low.
    test::TempTree tree("tov-bridge-watch");
    test::ChildProcess sim(TOV_BRIDGE_SIM, loopback_sim(tree), test::child_environment({}), tree.root());
    ASSERT_TRUE(sim.wait_for_stdout("serial port")) << sim.out() << sim.err();
    BridgePort port(tree.path("tty"), "bridge:" + tree.path("tty"));
    ASSERT_EQ(port.open(), "");
    EXPECT_EQ(bridgetest::watch(port, 401), std::string(bridgetest::BRIDGE_WATCH_HEADER) +
                                                "PC data 0, PC clock 0  ->  peer data 0, peer clock 0\n"
                                                "PC data 1, PC clock 0  ->  peer data 1, peer clock 0\n"
                                                "PC data 1, PC clock 1  ->  peer data 1, peer clock 1\n"
                                                "PC data 0, PC clock 1  ->  peer data 0, peer clock 1\n"
                                                "The watch is over.\n");
    EXPECT_EQ(port.read_status() & (PEER_DATA_BIT | PEER_CLOCK_BIT), 0);
    port.release();
    EXPECT_EQ(sim.wait(120'000).exit_status, 3) << sim.out() << sim.err();
}

}  // namespace
}  // namespace tov::host
