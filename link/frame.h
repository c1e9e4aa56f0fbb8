// Frames: the start handshake, sync bytes 0xAA 0x55, a 16-bit length (low
// byte first) and the payload. No checksum and no retry at this level.
#pragma once

#include <array>
#include <cstdint>

namespace tov {

inline constexpr std::uint8_t SYNC_1 = 0xAA;
inline constexpr std::uint8_t SYNC_2 = 0x55;
inline constexpr std::uint16_t MAX_PAYLOAD = 261;    // the block frame
inline constexpr std::uint16_t PAYLOAD_AREA = MAX_PAYLOAD + 1;  // room for the NUL behind the longest payload

struct Frame {
    std::uint16_t length;
    std::array<std::uint8_t, PAYLOAD_AREA> payload;
};

// The payload as a C string (for frames that carry text).
inline char* payload_text(Frame& frame) { return reinterpret_cast<char*>(frame.payload.data()); }

struct Line;

// One receive attempt on the bit-level line. True when a complete frame is
// in `frame`, with a 0 byte behind the payload, so the payload is also a
// NUL-terminated string; false when no frame came (no start in one listen
// window, a byte timed out, a wrong sync byte, or an announced length above
// MAX_PAYLOAD).
bool receive_frame(Line& line, Frame& frame);

// The same after a start that a listen poll has completed already: the
// frame's bytes alone, from its sync bytes on.
bool receive_started_frame(Line& line, Frame& frame);

// Call with: `frame` prepared, its length at most MAX_PAYLOAD (no frame of
// the protocol is longer; a longer one ends the program, before the line is
// touched, as a broken contract). Sends it. True when everything was
// acknowledged, false at the first time-out.
bool send_frame(Line& line, const Frame& frame);

}  // namespace tov
