// The link's tests run against the simulated cable; the link keeps its state
// in globals, which every test starts from zero.
#pragma once

#include <cstring>

#include "link/frame.h"
#include "link/line.h"
#include "link/state.h"
#include "support/sim_fixture.h"

namespace tov::test {

class LinkTest : public SimTest {
protected:
    explicit LinkTest(sim::CableOptions options = {}) : SimTest(options) { reset_link_state(); }

    // Fills a frame buffer with a pattern, so that a test sees which bytes changed.
    static void fill(Frame& frame, std::uint8_t value) {
        frame.length = 0x7777;
        frame.payload.fill(value);
    }

    // Lets the peer see the PC's last writes and end the operation under way,
    // as the PC's next wait would (the peer moves only at status reads).
    void let_peer_finish() {
        for (std::uint32_t reads = 0; reads < POLL_LIMIT && sim.cable.peer_busy(); ++reads) sim.cable.read_status();
    }

    static bool same(const Frame& a, const Frame& b) {
        return a.length == b.length && a.payload == b.payload;
    }
};

}  // namespace tov::test
