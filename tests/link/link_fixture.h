// The link's tests run against the simulated cable, on the line of the
// fixture's link and two frame buffers of their own.
#pragma once

#include <cstring>

#include "link/frame.h"
#include "link/line.h"
#include "support/sim_fixture.h"

namespace tov::test {

class LinkTest : public SimTest {
protected:
    explicit LinkTest(sim::CableOptions options = {}) : SimTest(options) {}

    // The line the tests drive: the link's own on the cable, unless a test
    // puts another in its place.
    tov::Line& line() { return *line_; }
    void use_line(tov::Line& other) { line_ = &other; }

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

    Frame rx_frame{};
    Frame tx_frame{};

private:
    tov::Line* line_ = &sim.link.line();
};

}  // namespace tov::test
