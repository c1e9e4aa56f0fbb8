// File images: a 17-byte Hobeta header followed by the data in 256-byte
// sectors, held one at a time in the 64 KiB transfer buffer.
#pragma once

#include <array>
#include <cstdint>

#include "host/pure/hobeta.h"
#include "images/session.h"

namespace tov {

inline constexpr std::uint16_t SECTOR_SIZE = 256;
inline constexpr std::uint16_t MAX_SECTORS = 255;
// The largest image: 255 sectors behind the header.
inline constexpr std::int32_t MAX_IMAGE_SIZE = host::HOBETA_HEADER_SIZE + MAX_SECTORS * SECTOR_SIZE;  // 65,297
// The most data a made header can describe: 255 sectors.
inline constexpr std::int32_t MAX_PLAIN_SIZE = MAX_SECTORS * SECTOR_SIZE;  // 65,280

// Writes a header for a plain file of `length` bytes into header[0..16]
// (the start of the transfer buffer): the first 8 characters above a blank among the first 13
// of `name`, type 'C', start 0, the length, the sectors it needs, the checksum.
void make_header(std::uint8_t* header, const char* name, std::uint16_t length);

// True when a file of `size` bytes named `name`, beginning with these 17
// bytes, is sent as it stands: a Hobeta image. That is a valid header, or a
// header whose checksum is wrong while every other sign holds (an extension
// of '$' and one character, a size of exactly 17 + S * 256 with S >= 1 its
// sectors byte, and byte 13 zero), as many real images are.
bool is_hobeta_image(const std::uint8_t* header, const char* name, std::int32_t size);

// Call with: the path of a PC file. True when its image is in
// s.transfer_buffer (its own valid header, or a made one before its bytes),
// with the buffer cleared behind the image; false when the file cannot be
// read or cannot be sent as an image, reported with "File too long  or  No file".
bool load_file(ImagesSession& s, const char* path);

}  // namespace tov
