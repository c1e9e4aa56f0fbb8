// The PC's host services for a test: a simulated cable with its Spectrum
// peer, a clock on simulated time, a recording console and the bit-level
// link over the cable, which a test's session speaks through. Port writes
// and delays share one trace.
//
//   class MyTest : public tov::test::SimTest {};
//   TEST_F(MyTest, AcknowledgesTheBlock) {
//       sim.cable.run([](tov::sim::Peer& peer) { peer.send_code(0x43); peer.expect_code(0x06); });
//       ... call the code under test ...
//   }
//
// At the end of the test the cable is closed (a script still waiting is
// unwound) and a script that failed its expectations fails the test.
#pragma once

#include <gtest/gtest.h>

#include "host/host.h"
#include "link/line_link.h"
#include "sim/cable.h"
#include "sim/doubles/doubles.h"
#include "sim/trace.h"

namespace tov::test {

// The notes of the host services (a drive's) go to the console and clock
// of the SimHost made last, while it lives; the earlier direction is back
// when it goes.
struct SimHost {
    explicit SimHost(sim::CableOptions options = {}) : cable(trace, options), clock(trace), link(cable, clock) {}
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // The console reports a key press once the peer script has ended, so that
    // a program's main loop stops after the scripted exchange.
    void press_when_script_ends(int key = ' ') {
        console.on_key_test([this, key, pressed = false](sim::SimConsole& c) mutable {
            if (!pressed && !cable.script_running()) {
                c.press(key);
                pressed = true;
            }
        });
    }

    sim::Trace trace;
    sim::Cable cable;
    sim::SimClock clock;
    sim::SimConsole console;
    LineLink link;
    host::ConsoleNoteLog notes{console, clock};  // for the drives of a test's file services
};

class SimTest : public ::testing::Test {
protected:
    explicit SimTest(sim::CableOptions options = {}) : sim(options) {}

    void TearDown() override {
        sim.cable.close();
        EXPECT_EQ(sim.cable.script_error(), "") << "the peer script failed";
    }

    SimHost sim;
};

}  // namespace tov::test
