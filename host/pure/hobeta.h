// The Hobeta header: the 17 bytes that stand before a Spectrum file's
// sectors when it is kept on a PC, and the little-endian words they hold.
// Both the core (the files it sends and receives) and the TR-DOS image code
// build and check headers here. Nothing here touches a file system.
//
// name (8 bytes, blank-filled), type, start and length (words, low byte
// first), a zero, the number of sectors, and a checksum word over the 15
// bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tov::host {

inline constexpr std::uint16_t HOBETA_HEADER_SIZE = 17;
// Offsets of the header's fields.
inline constexpr std::uint16_t HOBETA_NAME = 0;
inline constexpr std::uint16_t HOBETA_NAME_SIZE = 8;
inline constexpr std::uint16_t HOBETA_TYPE = 8;
inline constexpr std::uint16_t HOBETA_START = 9;
inline constexpr std::uint16_t HOBETA_LENGTH = 11;
inline constexpr std::uint16_t HOBETA_ZERO = 13;
inline constexpr std::uint16_t HOBETA_SECTORS = 14;
inline constexpr std::uint16_t HOBETA_CHECKSUM = 15;
inline constexpr std::uint16_t HOBETA_CHECKED = 15;  // bytes covered by the checksum

// A little-endian word: low byte first.
inline std::uint16_t get_word(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
// Stores the low 16 bits of `value` as such a word.
inline void put_word(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// Call with: the first of 15 header bytes. Returns: their checksum,
// the sum of (byte * 257 + index) modulo 65,536.
std::uint16_t hobeta_checksum(const std::uint8_t* header);

// True when the checksum word of these 17 bytes matches their first 15.
bool hobeta_header_is_valid(const std::uint8_t* header);

// Writes the 17 bytes of a header: the 8 bytes of `name`, the type, start,
// length, a zero, the sectors and the checksum.
void put_hobeta_header(const std::uint8_t* name, std::uint8_t type, std::uint16_t start, std::uint16_t length,
                       std::uint8_t sectors, std::uint8_t* header);

}  // namespace tov::host
