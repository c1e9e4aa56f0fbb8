// The protocol's session: the link it speaks through, the clock and console
// of its log, and the two frame buffers. Every function of the protocol
// takes it; the layers above extend it with their own state.
#pragma once

#include "host/host.h"
#include "link/frame.h"
#include "link/link.h"

namespace tov {

struct ProtocolSession {
    ProtocolSession(Link& link_in, host::Clock& clock_in, host::Console& console_in)
        : link(link_in), clock(clock_in), console(console_in) {}
    ProtocolSession(const ProtocolSession&) = delete;
    ProtocolSession& operator=(const ProtocolSession&) = delete;

    Link& link;
    host::Clock& clock;
    host::Console& console;
    // The last frame received; after a successful receive the byte behind
    // the payload is 0, so the payload is also a NUL-terminated string.
    Frame rx{};
    // The frame that the next send sends; callers prepare it.
    Frame tx{};
};

// One receive attempt into s.rx (Link::receive_frame).
inline bool receive_frame(ProtocolSession& s) { return s.link.receive_frame(s.rx); }
// Sends s.tx as prepared (Link::send_frame).
inline bool send_frame(ProtocolSession& s) { return s.link.send_frame(s.tx); }
// Sends the one-byte frame [code] from s.tx, whose payload bytes 1 and up stay.
inline bool send_code(ProtocolSession& s, std::uint16_t code) { return send_code(s.link, s.tx, code); }

}  // namespace tov
