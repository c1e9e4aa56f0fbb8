// Waiting for the peer's replies and the exchanges built on them. Every wait
// is a count of receive attempts. A failure is reported once, where it is
// found: a log line and, for most failures, the CAN burst.
#pragma once

#include <cstdint>

#include "link/link.h"
#include "protocol/session.h"

namespace tov {

// What a wait for a reply brought.
enum class Reply : std::uint8_t {
    broken,   // break or error; reported, CAN burst sent
    frame,    // a frame for the caller, in s.rx
    timeout,  // nothing in REPLY_ATTEMPTS attempts
    end,      // a lone blank at attempt 1: end of a batch
};

inline constexpr std::int16_t CAN_BURST = 10;
inline constexpr std::int16_t COMMAND_TRIES = 30;
inline constexpr std::int16_t ACK_TRIES = 20;
inline constexpr std::int16_t READY_TRIES = 20;

// Call with: the caller's attempt number (1 only for the first try of a block request).
Reply wait_reply(ProtocolSession& s, std::int16_t attempt);

// Logs the message and sends up to CAN_BURST CAN codes, stopping at the first
// that cannot be sent.
void abort_with(ProtocolSession& s, const char* message);

// Drops the peer's frames until one window passes without a frame, at most
// DRAIN_WINDOWS frames. True when the line fell quiet.
bool drain_frames(ProtocolSession& s);

// Sends [ESC, command, p, p, 0] (p: low 8 bits of parameter) until the peer
// answers SYN. True on SYN, false on failure (reported).
bool send_command(ProtocolSession& s, std::uint8_t command, std::uint16_t parameter);

// Sends s.tx as prepared until the peer answers ACK. True on ACK, false on failure (reported).
bool send_until_ack(ProtocolSession& s);

// Waits for the peer's lone 'C'. True when it came, false on failure (reported).
bool await_ready(ProtocolSession& s);

}  // namespace tov
