/*
 * Turns receive attempts into protocol outcomes. wait_reply sorts what arrives, and the exchanges
 * send, wait and repeat on its verdict. When it returns broken it has already logged the failure
 * and started the CAN burst, so the exchanges just return false; a timeout or an unexpected frame
 * costs them one try.
 */
#include "protocol/reply.h"

#include "host/pure/cp866.h"
#include "link/frame.h"
#include "protocol/codes.h"
#include "protocol/log.h"

namespace tov {

namespace {
bool reply_is(const Frame& rx, std::uint8_t code) { return rx.length == 1 && rx.payload[0] == code; }
}  // namespace

Reply wait_reply(ProtocolSession& s, std::int16_t attempt) {
    if (!s.link.receive_within(s.rx, REPLY_ATTEMPTS)) return Reply::timeout;
    std::uint8_t first = s.rx.payload[0];
    if (s.rx.length == 1 && (first == CAN || first == BLANK)) {
        // A lone blank ends a batch only at attempt 1; for callers that pass 0 it is a break.
        if (first == BLANK && attempt == 1) return Reply::end;
        abort_with(s, "Break");
        return Reply::broken;
    }
    if (s.rx.length == 2 && first == ETB) {
        abort_with(s, "error");
        return Reply::broken;
    }
    return Reply::frame;
}

void abort_with(ProtocolSession& s, const char* message) {
    log_note(s, message);
    // The burst is built in s.tx, so a frame prepared there loses its first byte and its length.
    for (std::int16_t sent = 0; sent < CAN_BURST; ++sent) {
        if (!send_code(s, CAN)) return;
    }
}

bool drain_frames(ProtocolSession& s) { return s.link.drain(s.rx, DRAIN_WINDOWS, DRAIN_ATTEMPTS); }

namespace {
// Sends s.tx up to `tries` times until the reply is the lone `wanted` code.
bool send_until(ProtocolSession& s, std::uint8_t wanted, std::int16_t tries) {
    for (std::int16_t sending = 0; sending < tries; ++sending) {
        send_frame(s);  // a failed sending only uses up a try
        Reply r = wait_reply(s, 0);
        if (r == Reply::broken) return false;
        if (r == Reply::frame && reply_is(s.rx, wanted)) return true;
    }
    abort_with(s, "не отвечает"_cp866);
    return false;
}
}  // namespace

bool send_command(ProtocolSession& s, std::uint8_t command, std::uint16_t parameter) {
    // A frame left over from earlier could otherwise be read as the answer. The command goes out
    // even when the drain gives up.
    drain_frames(s);
    auto p = static_cast<std::uint8_t>(parameter & 0xFF);
    s.tx.payload[0] = ESC;
    s.tx.payload[1] = command;
    s.tx.payload[2] = p;
    s.tx.payload[3] = p;
    s.tx.payload[4] = 0;
    s.tx.length = COMMAND_FRAME_LENGTH;
    return send_until(s, SYN, COMMAND_TRIES);
}

bool send_until_ack(ProtocolSession& s) { return send_until(s, ACK, ACK_TRIES); }

bool await_ready(ProtocolSession& s) {
    for (std::int16_t waits = 0; waits < READY_TRIES; ++waits) {
        Reply r = wait_reply(s, 0);
        if (r == Reply::broken) return false;
        if (r == Reply::frame && reply_is(s.rx, CODE_C)) return true;
    }
    // Running out of waits is only logged, with no CAN burst.
    log_note(s, "не отвечает"_cp866);
    return false;
}

}  // namespace tov
