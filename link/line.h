// The line protocol: single bytes over four lines of the parallel port, with a
// four-phase handshake per bit and a start handshake before every frame.
//
// Lines: the PC drives data (data register bit 0) and clock (bit 1); the peer
// drives data (status bit 3) and clock (status bit 5). Every wait is a count
// of status reads; nothing here pauses or looks at a clock.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace tov {

inline constexpr std::uint16_t POLL_LIMIT = 10000;  // status reads per clock wait
inline constexpr std::int16_t START_POLLS = 30;     // listen polls in one await_start
inline constexpr std::uint16_t LISTEN_POLL_OPS = 3;  // the most port operations of one listen poll

inline constexpr std::uint8_t PEER_DATA = host::STATUS_PEER_DATA;
inline constexpr std::uint8_t PEER_CLOCK = host::STATUS_PEER_CLOCK;
inline constexpr std::uint8_t PEER_LINES = PEER_DATA | PEER_CLOCK;

inline constexpr std::uint8_t PC_LOW = 0;         // both PC lines low
inline constexpr std::uint8_t PC_CLOCK = 2;       // PC clock high, data low

inline constexpr std::uint8_t CONTROL_INIT = 0x0C;   // control register during the start-up pulse
inline constexpr std::uint8_t CONTROL_RUN = 0x08;    // control register for the rest of the run
inline constexpr std::uint16_t INIT_PULSE_MS = 50;

// 1 while the PC holds its clock high in answer to a peer's start request.
extern std::uint16_t start_seen;
// The byte that receive_byte assembles.
extern std::uint8_t rx_byte;
// Start requests answered so far, counting on past 65,535 from 0. Only
// listen_for_start changes it; the main loop compares it between its turns
// to tell an idle line from one with requests on it.
extern std::uint16_t start_requests;

// Pulses the control register: 0x0C, 50 ms, 0x08. Called once at start-up.
void init_port();

// Returns 0 as soon as a status read shows the peer clock low (high);
// 1 after POLL_LIMIT reads that all showed the other level.
std::int16_t await_clock_low();
std::int16_t await_clock_high();

// One poll of the start handshake; never waits.
// Returns 1 when this poll completes the start of an incoming frame, else 0.
std::int16_t listen_for_start();

// Up to START_POLLS listen polls. Returns 0 when a start completed, 1 when none did.
std::int16_t await_start();

// The sender's start handshake. Returns 0 when the peer answered, 1 on a time-out.
std::int16_t send_start();

// Sends the low byte of `value`, most significant bit first.
// Returns 0 when all eight bits were acknowledged, 1 on a time-out.
std::int16_t send_byte(std::uint16_t value);

// Receives one byte into rx_byte. Returns 0 on success, 1 on a time-out.
std::int16_t receive_byte();

}  // namespace tov
