#include "protocol/reply.h"

#include "host/pure/cp866.h"
#include "link/frame.h"
#include "protocol/codes.h"
#include "protocol/log.h"

namespace tov {

namespace {
bool reply_is(std::uint8_t code) { return rx_frame.length == 1 && rx_frame.payload[0] == code; }
}  // namespace

std::int16_t wait_reply(std::int16_t attempt) {
    std::int16_t received = 0;
    for (std::int16_t tries = 0; tries < REPLY_ATTEMPTS && received != 1; ++tries) {
        received = receive_frame();
    }
    if (received != 1) return REPLY_TIMEOUT;
    std::uint8_t first = rx_frame.payload[0];
    if (rx_frame.length == 1 && (first == CAN || first == BLANK)) {
        if (first == BLANK && attempt == 1) return REPLY_END;
        abort_with("Break");
        return REPLY_BROKEN;
    }
    if (rx_frame.length == 2 && first == ETB) {
        abort_with("error");
        return REPLY_BROKEN;
    }
    return REPLY_FRAME;
}

void abort_with(const char* message) {
    log_note(message);
    for (std::int16_t sent = 0; sent < CAN_BURST; ++sent) {
        if (send_code(CAN) != 0) return;
    }
}

std::int16_t drain_frames() {
    for (std::int16_t window = 0; window < DRAIN_WINDOWS; ++window) {
        std::int16_t received = 0;
        for (std::int16_t tries = 0; tries < DRAIN_ATTEMPTS && received != 1; ++tries) {
            received = receive_frame();
        }
        if (received != 1) return 1;
    }
    return 0;
}

namespace {
// Sends tx_frame up to `tries` times until the reply is the lone `wanted` code.
std::int16_t send_until(std::uint8_t wanted, std::int16_t tries) {
    for (std::int16_t sending = 0; sending < tries; ++sending) {
        send_frame();  // a failed sending only uses up a try
        std::int16_t r = wait_reply(0);
        if (r == REPLY_BROKEN) return 1;
        if (r == REPLY_FRAME && reply_is(wanted)) return 0;
    }
    abort_with("не отвечает"_cp866);
    return 1;
}
}  // namespace

std::int16_t send_command(std::uint8_t command, std::uint16_t parameter) {
    drain_frames();
    auto p = static_cast<std::uint8_t>(parameter & 0xFF);
    tx_frame.payload[0] = ESC;
    tx_frame.payload[1] = command;
    tx_frame.payload[2] = p;
    tx_frame.payload[3] = p;
    tx_frame.payload[4] = 0;
    tx_frame.length = COMMAND_FRAME_LENGTH;
    return send_until(SYN, COMMAND_TRIES);
}

std::int16_t send_until_ack() { return send_until(ACK, ACK_TRIES); }

std::int16_t await_ready() {
    for (std::int16_t waits = 0; waits < READY_TRIES; ++waits) {
        std::int16_t r = wait_reply(0);
        if (r == REPLY_BROKEN) return 1;
        if (r == REPLY_FRAME && reply_is(CODE_C)) return 0;
    }
    log_note("не отвечает"_cp866);
    return 1;
}

}  // namespace tov
