// The one-byte control codes and the command frame.
#pragma once

#include <cstdint>

namespace tov {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t SI = 0x0F;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SYN = 0x16;
inline constexpr std::uint8_t ETB = 0x17;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t ESC = 0x1B;
inline constexpr std::uint8_t BLANK = 0x20;
inline constexpr std::uint8_t CODE_C = 0x43;     // 'C': ready for a file, or asks for block 1
inline constexpr std::uint8_t CMD_FILES = 0x64;  // 'd': [ESC, 'd', n, n, 0], n files follow
inline constexpr std::uint8_t CMD_DRIVE = 0x4B;  // 'K': [ESC, 'K', d, d, 0], switch to drive d

inline constexpr std::uint16_t COMMAND_FRAME_LENGTH = 5;

}  // namespace tov
