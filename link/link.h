// The line a frame at a time: everything the protocol asks of the cable.
//
// The protocol layer sends and receives whole frames through this interface
// and never sees a bit. The bit-level implementation over a parallel port
// (line_link.h) is one; a device that runs the line handshake itself (a
// board on USB) is another. docs/internals.md ("The link seam") gives the
// contract that each must keep: what every call promises and in which
// counts its time-outs are kept.
#pragma once

#include <cstdint>

#include "link/frame.h"

namespace tov {

// The limits of the protocol's waits, in receive attempts: one attempt is
// one listen window (START_POLLS listen polls) and, when a start completes
// in it, the frame behind it.
inline constexpr std::int16_t START_POLLS = 30;      // listen polls in one await_start
inline constexpr std::int16_t REPLY_ATTEMPTS = 3000;  // receive attempts in one wait for a reply
inline constexpr std::int16_t DRAIN_WINDOWS = 15;     // the most frames one drain drops
inline constexpr std::int16_t DRAIN_ATTEMPTS = 15000;  // receive attempts of one drain window

class Link {
public:
    virtual ~Link() = default;

    // Readies the line, once, before any other call (the parallel port's
    // start-up pulse on the control register).
    virtual void open() = 0;

    // One receive attempt: true when a complete frame is in `frame`, with a
    // 0 byte behind its payload (so a text payload is a C string); false
    // when no frame came (no start in one listen window, a byte timed out, a
    // wrong sync byte, or an announced length above MAX_PAYLOAD). On false
    // `frame` may hold part of what came.
    virtual bool receive_frame(Frame& frame) = 0;

    // Up to `attempts` receive attempts, stopping at the first that gives a
    // frame: true with it in `frame`, false when none did.
    virtual bool receive_within(Frame& frame, std::int16_t attempts) {
        for (std::int16_t tries = 0; tries < attempts; ++tries) {
            if (receive_frame(frame)) return true;
        }
        return false;
    }

    // Drops the peer's frames until a window of `attempts` receive attempts
    // passes without one, at most `windows` frames; `scratch` takes them.
    // True when the line fell quiet, false when the peer kept sending.
    virtual bool drain(Frame& scratch, std::int16_t windows, std::int16_t attempts) {
        for (std::int16_t window = 0; window < windows; ++window) {
            if (!receive_within(scratch, attempts)) return true;
        }
        return false;
    }

    // Sends `frame` (its length at most MAX_PAYLOAD; a longer one is a
    // broken contract, found before the line is touched). True when the
    // peer took every byte, false at the first time-out.
    virtual bool send_frame(const Frame& frame) = 0;

    // One poll of the start handshake; never waits. True when this poll
    // completes the start of an incoming frame, whose bytes the next
    // receive then takes.
    virtual bool listen_for_start() = 0;
    // Up to START_POLLS listen polls: true when a start completed.
    virtual bool await_start() = 0;

    // Start requests answered so far, counting on past 65,535 from 0. The
    // main loop compares it between its turns to tell an idle line from one
    // with requests on it.
    virtual std::uint16_t start_requests() const = 0;
    // True while a start request is answered and its start not yet complete.
    virtual bool start_answered() const = 0;
    // True when the next listen poll is known to see no request (the
    // virtual cable's lease covers all its reads), so that the main loop
    // may rest several idle turns at once. False when nothing is known.
    virtual bool listen_is_known() const { return false; }
};

// Sends the one-byte frame [code] through `link`, built in `frame`, whose
// payload bytes 1 and up stay as they were. The result of send_frame.
bool send_code(Link& link, Frame& frame, std::uint16_t code);

}  // namespace tov
