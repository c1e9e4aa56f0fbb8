// What the soak's checks know without asking tov's code: the form a
// received image takes on disk, the image a PC file travels as, the
// catalogue tov must send, and the scratch directory as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "soak.h"

namespace tov::soak {

namespace fs = std::filesystem;

inline constexpr std::size_t SECTOR = 256;
inline constexpr std::size_t HEADER = 17;

// The text in capitals (ASCII).
std::string upper(std::string s);

// The little-endian word at `at`.
std::uint16_t word_at(const Bytes& b, std::size_t at);

// True when the 17 header bytes at `h` carry their own checksum.
bool header_holds(const std::uint8_t* h);

// What tov must store for a received image: the whole image with HOBETA on;
// with it off, the data, no more than the header's length and no more than
// the sectors received.
Bytes stored_form(const Bytes& image, bool hobeta);

// The name a received image is stored under, without its collision character.
std::string stored_name(const Bytes& image, bool hobeta);

// True when `on_disk` is `base` (any case), or `base` and one collision character.
bool name_fits(const std::string& on_disk, const std::string& base);

// What follows the last dot of `name`, or "".
std::string extension_of(const std::string& name);

// A header made for a plain file: the first eight characters above a blank
// among the first thirteen of its name, type 'C', start 0, its length and sectors.
Bytes made_image(const std::string& name, const Bytes& content);

// Whether a PC file goes as the image it is (its header holds, or only its
// checksum is wrong while its name and size say Hobeta).
bool goes_as_image(const std::string& name, const Bytes& content);

// What tov's transfer buffer holds from its start once a PC file is loaded:
// the image (a made header before a plain file), any bytes of the file
// behind the image, then zeros. Empty when the file cannot be sent.
Bytes pc_buffer(const std::string& name, const Bytes& content);

// The image in such a buffer: the header and its sectors.
Bytes image_in(const Bytes& buffer);

// The data of the final block sent from such a buffer: the image's last 17
// bytes and what follows them, 250 bytes in all, then the last six bytes of
// block S (zeros when there is no block S).
Bytes final_block(const Bytes& buffer);

// The image that the Spectrum must receive for a PC file; empty when the file cannot be sent.
Bytes pc_image(const std::string& name, const Bytes& content);

// Whether the masks the plans use (*.*, *.EXT, a name) take `name`.
bool mask_matches(const std::string& mask, const std::string& name);

// The file's bytes; empty when it cannot be read.
Bytes read_bytes(const fs::path& path);

// Every entry of the scratch directory, hidden ones too: name -> content.
std::map<std::string, Bytes> read_dir(const fs::path& dir);

// The catalogue as tov's buffer holds it: " -= C:\ =-", then for each
// normal file its name part and extension in columns and its size, behind a
// made header.
Bytes catalogue_buffer(const fs::path& dir);

}  // namespace tov::soak
