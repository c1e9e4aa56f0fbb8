// The transfer protocol's tests: the simulated Spectrum on the cable, the
// protocol's session on its link, and a few helpers for what the peer received.
#pragma once

#include <string>
#include <vector>

#include "link/frame.h"
#include "link/line.h"
#include "protocol/session.h"
#include "sim/zx_exchanges.h"
#include "support/sim_fixture.h"

namespace tov::test {

class ProtocolTest : public SimTest {
protected:
    ProtocolTest() = default;

    // Ends a run: the peer sees the PC's last write, then the cable closes.
    static void finish(SimHost& host) {
        host.cable.read_status();
        host.cable.close();
    }

    // How many of the frames the peer received are the lone code `code`.
    int received_codes(std::uint8_t code) const {
        int n = 0;
        for (const auto& f : sim.cable.received()) n += f == sim::Bytes{code} ? 1 : 0;
        return n;
    }

    // The console lines (each opened by a line feed), without their time of day.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        const std::string& text = sim.console.output();
        std::size_t at = 0;
        while ((at = text.find('\n', at)) != std::string::npos) {
            std::size_t end = text.find('\n', at + 1);
            std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            // "HH:MM:SS message"
            out.push_back(line.size() > 9 && line[2] == ':' && line[5] == ':' ? line.substr(9) : line);
            at = at + 1;
        }
        return out;
    }

    ProtocolSession session{sim.link, sim.clock, sim.console};
};

}  // namespace tov::test
