// The line protocol: single bytes over four lines of the parallel port, with a
// four-phase handshake per bit and a start handshake before every frame.
//
// Lines: the PC drives data (data register bit 0) and clock (bit 1); the peer
// drives data (status bit 3) and clock (status bit 5). Every wait is a count
// of status reads; nothing here pauses or looks at a clock.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "link/link.h"

namespace tov {

inline constexpr std::uint16_t POLL_LIMIT = 10000;  // status reads per clock wait
inline constexpr std::uint16_t LISTEN_POLL_OPS = 3;  // the most port operations of one listen poll

inline constexpr std::uint8_t PEER_DATA = host::STATUS_PEER_DATA;
inline constexpr std::uint8_t PEER_CLOCK = host::STATUS_PEER_CLOCK;
inline constexpr std::uint8_t PEER_LINES = PEER_DATA | PEER_CLOCK;

inline constexpr std::uint8_t PC_LOW = 0;         // both PC lines low
inline constexpr std::uint8_t PC_CLOCK = 2;       // PC clock high, data low

inline constexpr std::uint8_t CONTROL_INIT = 0x0C;   // control register during the start-up pulse
inline constexpr std::uint8_t CONTROL_RUN = 0x08;    // control register for the rest of the run
inline constexpr std::uint16_t INIT_PULSE_MS = 50;

// The line's state on one port: every function below takes it.
struct Line {
    Line(host::Port& port_in, host::Clock& clock_in) : port(port_in), clock(clock_in) {}

    host::Port& port;
    host::Clock& clock;
    // True while the PC holds its clock high in answer to a peer's start request.
    bool start_seen = false;
    // The byte that receive_byte assembles.
    std::uint8_t rx_byte = 0;
    // Start requests answered so far, counting on past 65,535 from 0. Only
    // listen_for_start changes it.
    std::uint16_t start_requests = 0;
};

// Pulses the control register: 0x0C, 50 ms, 0x08. Called once at start-up.
void init_port(Line& line);

// True as soon as a status read shows the peer clock low (high); false
// after POLL_LIMIT reads that all showed the other level.
bool await_clock_low(Line& line);
bool await_clock_high(Line& line);

// One poll of the start handshake; never waits.
// True when this poll completes the start of an incoming frame.
bool listen_for_start(Line& line);

// Up to START_POLLS listen polls. True when a start completed.
bool await_start(Line& line);

// The sender's start handshake. True when the peer answered, false on a time-out.
bool send_start(Line& line);

// Sends the low byte of `value`, most significant bit first.
// True when all eight bits were acknowledged, false on a time-out.
bool send_byte(Line& line, std::uint16_t value);

// Receives one byte into line.rx_byte. True on success, false on a time-out.
bool receive_byte(Line& line);

}  // namespace tov
