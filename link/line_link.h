// The link over a parallel port, bit by bit: the line protocol of line.h
// and the frames of frame.h behind the frame-level interface.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "link/line.h"
#include "link/link.h"

namespace tov {

class LineLink final : public Link {
public:
    LineLink(host::Port& port, host::Clock& clock) : line_(port, clock) {}

    void open() override { init_port(line_); }
    // A start completed by a listen poll of its own (listen_for_start or
    // await_start) is the start of the frame that the next receive takes;
    // until then no poll looks at the line, whose peer is sending its bits.
    bool receive_frame(Frame& frame) override {
        const bool begun = started_;
        started_ = false;
        return begun ? receive_started_frame(line_, frame) : tov::receive_frame(line_, frame);
    }
    bool send_frame(const Frame& frame) override { return tov::send_frame(line_, frame); }
    bool listen_for_start() override { return started_ = started_ || tov::listen_for_start(line_); }
    bool await_start() override { return started_ = started_ || tov::await_start(line_); }
    std::uint16_t start_requests() const override { return line_.start_requests; }
    bool start_answered() const override { return line_.start_seen; }
    // A poll whose reads are all known cannot see a request.
    bool listen_is_known() const override { return line_.port.status_known_for() >= LISTEN_POLL_OPS; }

    // The line beneath, for the tests of its bits.
    Line& line() { return line_; }

private:
    Line line_;
    bool started_ = false;  // a start completed, its frame not yet taken
};

}  // namespace tov
