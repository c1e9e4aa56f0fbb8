// Waiting for the peer's replies and the exchanges built on them. Every wait
// is a count of receive attempts. A failure is reported once, where it is
// found: a log line and, for most failures, the CAN burst.
#pragma once

#include <cstdint>

namespace tov {

inline constexpr std::int16_t REPLY_BROKEN = 0;   // break or error; reported, CAN burst sent
inline constexpr std::int16_t REPLY_FRAME = 1;    // a frame for the caller, in rx_frame
inline constexpr std::int16_t REPLY_TIMEOUT = 2;  // nothing in REPLY_ATTEMPTS attempts
inline constexpr std::int16_t REPLY_END = 3;      // a lone blank at attempt 1: end of a batch

inline constexpr std::int16_t REPLY_ATTEMPTS = 3000;
inline constexpr std::int16_t CAN_BURST = 10;
inline constexpr std::int16_t COMMAND_TRIES = 30;
inline constexpr std::int16_t ACK_TRIES = 20;
inline constexpr std::int16_t READY_TRIES = 20;
inline constexpr std::int16_t DRAIN_WINDOWS = 15;
inline constexpr std::int16_t DRAIN_ATTEMPTS = 15000;

// Call with: the caller's attempt number (1 only for the first try of a block request).
// Returns: one of the REPLY_ values.
std::int16_t wait_reply(std::int16_t attempt);

// Logs the message and sends up to CAN_BURST CAN codes, stopping at the first
// that cannot be sent.
void abort_with(const char* message);

// Drops the peer's frames until one window passes without a frame, at most
// DRAIN_WINDOWS frames. Returns 1 when the line fell quiet, 0 otherwise.
std::int16_t drain_frames();

// Sends [ESC, command, p, p, 0] (p: low 8 bits of parameter) until the peer
// answers SYN. Returns 0 on SYN, 1 on failure (reported).
std::int16_t send_command(std::uint8_t command, std::uint16_t parameter);

// Sends tx_frame as prepared until the peer answers ACK. Returns 0 on ACK, 1 on failure (reported).
std::int16_t send_until_ack();

// Waits for the peer's lone 'C'. Returns 0 when it came, 1 on failure (reported).
std::int16_t await_ready();

}  // namespace tov
