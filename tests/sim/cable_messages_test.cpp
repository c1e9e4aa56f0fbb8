// The peer's reading of the virtual cable's messages, over reads that split them.
#include "sim/cable_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host/ports/cable_codec.h"

namespace tov::sim {
namespace {

// Records what reaches it; its status reads give 0x20, 0x21, ...
struct RecordingPort : host::Port {
    void write_data(std::uint8_t v) override { calls += "D" + std::to_string(v) + " "; }
    void write_control(std::uint8_t v) override { calls += "C" + std::to_string(v) + " "; }
    std::uint8_t read_status() override {
        calls += "S ";
        return next_status++;
    }
    std::string calls;
    std::uint8_t next_status = 0x20;
};

struct Served {
    std::string calls;     // what reached the port, "?" for a malformed message
    std::string statuses;  // the answers to the status reads
    bool split = false;    // a message's first byte waits at the end
};

// Feeds `stream` in reads of `step` bytes and serves every message taken.
Served serve_in_steps(const std::string& stream, std::size_t step,
                      CableMessages::Speaks speaks = CableMessages::Speaks::version_1) {
    CableMessages in(speaks);
    RecordingPort port;
    Served out;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const std::size_t n = std::min(step, stream.size() - at);
        EXPECT_GE(in.room(), n);
        std::memcpy(in.space(), stream.data() + at, n);
        in.received(n);
        for (CableMessage m; in.next(m);) {
            std::uint8_t status = 0;
            CableRequest request = serve_message(port, m, status);
            if (request == CableRequest::read_status) out.statuses.push_back(static_cast<char>(status));
            if (request == CableRequest::malformed) port.calls += "? ";
            if (request == CableRequest::version_2) port.calls += "V2 ";
            if (request == CableRequest::lease_used)
                port.calls += "U" + std::to_string(m.reads) + "/" + std::to_string(m.writes) + " ";
        }
    }
    out.calls = port.calls;
    out.split = in.inside_message();
    return out;
}

TEST(CableMessages, MessagesSplitBetweenReadsReachThePortInOrder) {
    const std::string stream = {'D', 3, 'C', 8, 'S', 0, 'D', 0, 'S', 0, 'S', 1, 'X', 5, 'D'};
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u}) {
        Served s = serve_in_steps(stream, step);
        EXPECT_EQ(s.calls, "D3 C8 S D0 S ? ? ") << "reads of " << step;
        EXPECT_EQ(s.statuses, "\x20\x21") << "reads of " << step;
        EXPECT_TRUE(s.split) << "the last D waits for its value, reads of " << step;
    }
}

// Version 2 opens with 'V' 2 and then knows the lease report, 'U' with two
// four-byte counts; a 'V' later on, or a 'U' in version 1, is malformed, and
// a peer that speaks version 1 only takes even the opening 'V' 2 for one.
TEST(CableMessages, VersionTwoOpensTheSessionAndBringsLeaseReportsOfNineBytes) {
    const std::string opened = {'V', 2, 'S', 0, 'U', 3, 0, 0, 0, 1, 1, 0, 0, 'D', 2, 'V', 2, 'U', 1, 0, 0, 0, 0, 0};
    for (std::size_t step : {1u, 4u, 9u, 64u}) {
        Served s = serve_in_steps(opened, step, CableMessages::Speaks::versions_1_and_2);
        EXPECT_EQ(s.calls, "V2 S U3/257 D2 ? ") << "reads of " << step;
        EXPECT_TRUE(s.split) << "the last report waits for its last byte, reads of " << step;
    }
    EXPECT_EQ(serve_in_steps({'S', 0, 'U', 3, 'V', 2}, 1, CableMessages::Speaks::versions_1_and_2).calls, "S ? ? ");
    EXPECT_EQ(serve_in_steps({'V', 2, 'S', 0}, 1).calls, "? S ");
}

TEST(CableMessages, ARequestIsNamedByTheHostsMessageKinds) {
    EXPECT_EQ((CableMessage{host::CABLE_DATA, 0xFF}).request(), CableRequest::write_data);
    EXPECT_EQ((CableMessage{host::CABLE_CONTROL, 0}).request(), CableRequest::write_control);
    EXPECT_EQ((CableMessage{host::CABLE_STATUS, 0}).request(), CableRequest::read_status);
    EXPECT_EQ((CableMessage{host::CABLE_STATUS, 1}).request(), CableRequest::malformed);
    EXPECT_EQ((CableMessage{'d', 1}).request(), CableRequest::malformed);
    EXPECT_EQ((CableMessage{'X', 5}).malformed_text(), "a message that is not D, C or S 0: 88 5");
}

}  // namespace
}  // namespace tov::sim
