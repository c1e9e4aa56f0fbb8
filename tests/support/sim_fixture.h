// The PC's host services for a test: a simulated cable with its Spectrum
// peer, a clock on simulated time and a recording console, installed with
// host::install. Port writes and delays share one trace.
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
#include "sim/cable.h"
#include "sim/doubles/doubles.h"
#include "sim/trace.h"
#include "support/services.h"

namespace tov::test {

// Installs its services when it is made and puts back the ones it found when
// it goes: a SimHost made inside a test (a table row's own cable) leaves the
// fixture's in place again at the end of its scope.
struct SimHost {
    explicit SimHost(sim::CableOptions options = {}) : cable(trace, options), clock(trace) { install(); }

    // Puts these services in place.
    void install() {
        host::install(cable);
        host::install(clock);
        host::install(console);
    }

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

    ScopedServices scope;
    sim::Trace trace;
    sim::Cable cable;
    sim::SimClock clock;
    sim::SimConsole console;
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
