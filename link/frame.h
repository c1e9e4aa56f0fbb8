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

// The last frame received; after a successful receive_frame the byte behind
// the payload is 0, so the payload is also a NUL-terminated string.
extern Frame rx_frame;
// The frame that send_frame sends; callers prepare it.
extern Frame tx_frame;

// One receive attempt. Returns 1 when a complete frame is in rx_frame; 0 when
// no frame came (no start in one listen window, a byte timed out, a wrong
// sync byte, or an announced length above MAX_PAYLOAD).
std::int16_t receive_frame();

// Call with: tx_frame prepared, its length at most MAX_PAYLOAD (no frame of
// the protocol is longer; a longer one ends the program, before the line is
// touched, as a broken contract). Sends tx_frame. Returns 0 when everything
// was acknowledged, 1 at the first time-out.
std::int16_t send_frame();

// Sends the one-byte frame [code]; payload bytes 1 and up of tx_frame stay.
// Returns the result of send_frame.
std::int16_t send_code(std::uint16_t code);

// The payload as a C string (for frames that carry text).
inline char* payload_text(Frame& frame) { return reinterpret_cast<char*>(frame.payload.data()); }

}  // namespace tov
