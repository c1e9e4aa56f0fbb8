// Numbered 256-byte data blocks: [SOH, n, n ^ 0xFF, 256 data bytes, CRC high, CRC low].
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/frame.h"
#include "protocol/session.h"

namespace tov {

inline constexpr std::uint16_t BLOCK_DATA = 256;
inline constexpr std::uint16_t BLOCK_DATA_OFFSET = 3;  // payload offset of the data, behind SOH, n, n ^ 0xFF
inline constexpr std::uint16_t BLOCK_CRC_OFFSET = BLOCK_DATA_OFFSET + BLOCK_DATA;  // 259: the CRC, high byte first
inline constexpr std::uint16_t BLOCK_CRC_SIZE = 2;
inline constexpr std::uint16_t BLOCK_FRAME_LENGTH = BLOCK_CRC_OFFSET + BLOCK_CRC_SIZE;  // 261

// The block frame is the longest frame: the frame buffers are sized for it.
static_assert(BLOCK_FRAME_LENGTH == MAX_PAYLOAD, "a block frame fills the largest frame payload");
static_assert(BLOCK_CRC_OFFSET == 259 && BLOCK_FRAME_LENGTH == 261, "the block layout on the cable");
inline constexpr std::int16_t BLOCK_ATTEMPTS = 19;      // attempts in one request_block
inline constexpr std::int16_t EXPECT_EOT = -1;          // request_block: the end of the file is next

// CRC-16/XMODEM over payload bytes 3 to 258 of a block frame's payload.
std::uint16_t block_crc(const std::uint8_t* payload);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
std::uint16_t crc16_xmodem(const std::uint8_t* bytes, std::size_t count);

// Call with: the block's data in s.tx payload bytes 3 to 258, n its number
// from 1 to 256 (256 goes as 0; another is a broken contract).
// True when the peer acknowledged it, false on failure (reported).
bool send_block(ProtocolSession& s, std::uint16_t n);

// Call with: the expected block number from 0 to 255 (0 follows 255), or
// EXPECT_EOT (another is a broken contract).
// True when that block (or EOT) is in s.rx, false on failure (reported, CAN burst sent).
bool request_block(ProtocolSession& s, std::int16_t n);

}  // namespace tov
