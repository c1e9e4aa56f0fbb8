// TR-DOS disk images on byte buffers: the .trd image of a whole disk, sector
// by sector, and the .scl archive of a disk's files. Reading and checking an
// image, making an empty one, adding and erasing a file, the Hobeta image of
// a file and the DOS names under which the files are listed. Nothing here
// touches a file system; the image drive reads and writes the bytes.
//
// .trd: 256-byte sectors, 16 to a track; the sector at logical track T,
// sector S lies at byte (T * 16 + S) * 256. Track 0 holds the catalogue
// (sectors 0-7, 128 entries of 16 bytes) and the system sector (sector 8).
// An entry: name (8 bytes, blank-filled), type, start, length (words, low
// byte first), sectors, first sector, first track. A first name byte of 0x00
// ends the catalogue, 0x01 marks a deleted file. Files lie in consecutive
// sectors; a new one goes at the first free sector. Images that leave off
// the unused tail of the disk are read as they are.
//
// .scl: "SINCLAIR", the number of files, 14 bytes for each (name, type,
// start, length, sectors), every file's sectors in that order, and a 32-bit
// little-endian sum of all bytes before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/pure/hobeta.h"

namespace tov::host {

enum class ImageFormat : std::uint8_t { trd, scl };

inline constexpr std::size_t TRDOS_SECTOR_SIZE = 256;
inline constexpr std::uint32_t TRDOS_TRACK_SECTORS = 16;
inline constexpr std::size_t TRDOS_NAME_SIZE = 8;
inline constexpr std::size_t TRD_ENTRY_SIZE = 16;
inline constexpr std::size_t TRD_MAX_FILES = 128;
// The system sector (track 0, sector 8) and its fields, as offsets in the image.
inline constexpr std::size_t TRD_SYSTEM = 8 * TRDOS_SECTOR_SIZE;
inline constexpr std::size_t TRD_FIRST_FREE_SECTOR = TRD_SYSTEM + 0xE1;
inline constexpr std::size_t TRD_FIRST_FREE_TRACK = TRD_SYSTEM + 0xE2;
inline constexpr std::size_t TRD_DISK_TYPE = TRD_SYSTEM + 0xE3;
inline constexpr std::size_t TRD_FILE_COUNT = TRD_SYSTEM + 0xE4;
inline constexpr std::size_t TRD_FREE_SECTORS = TRD_SYSTEM + 0xE5;
inline constexpr std::size_t TRD_ID = TRD_SYSTEM + 0xE7;
inline constexpr std::size_t TRD_DELETED_COUNT = TRD_SYSTEM + 0xF4;
inline constexpr std::size_t TRD_LABEL = TRD_SYSTEM + 0xF5;
inline constexpr std::uint8_t TRDOS_ID = 0x10;
inline constexpr std::uint8_t DISK_80_TRACKS_2_SIDES = 0x16;
// The shortest .trd: the catalogue and the system sector.
inline constexpr std::size_t TRD_MIN_SIZE = TRD_SYSTEM + TRDOS_SECTOR_SIZE;
// A whole disk of 80 tracks on two sides.
inline constexpr std::size_t TRD_DISK_SIZE = 160 * TRDOS_TRACK_SECTORS * TRDOS_SECTOR_SIZE;  // 655,360
// The free sectors of such a disk when it is empty: what an .scl may hold.
inline constexpr std::uint32_t TRD_EMPTY_FREE = 160 * TRDOS_TRACK_SECTORS - TRDOS_TRACK_SECTORS;  // 2,544
// The most tracks a side that a disk may be formatted to.
inline constexpr std::uint32_t TRD_MAX_TRACKS = 83;
inline constexpr std::size_t SCL_MAX_FILES = 255;
inline constexpr std::size_t SCL_ENTRY_SIZE = 14;
// Room for a listed DOS name: 8 + dot + 3 + NUL.
inline constexpr std::size_t LISTED_NAME_SIZE = 13;

struct TrdosFile {
    std::array<std::uint8_t, TRDOS_NAME_SIZE> name;
    std::uint8_t type;
    std::uint16_t start;
    std::uint16_t length;
    std::uint8_t sectors;
    bool deleted;          // first name byte 0x01
    std::uint32_t offset;  // where its first sector lies in the image
};

struct TrdosDisk {
    ImageFormat format = ImageFormat::trd;
    std::size_t count = 0;  // catalogue entries, deleted ones included
    std::array<TrdosFile, SCL_MAX_FILES> files{};
    // .trd only.
    std::uint32_t disk_sectors = 0;  // the sectors of the whole disk, its extra tracks included
    std::uint32_t first_free = 0;    // logical sector number, track * 16 + sector
    std::uint32_t free_sectors = 0;
    std::uint32_t counted = 0;       // the file count of the system sector
    bool counts_live_only = false;   // ... which leaves out the deleted entries
    // .scl only: where its sum lies (the bytes after it are kept as they are),
    // and whether it matches the bytes before it.
    std::size_t sum_at = 0;
    bool sum_wrong = false;
    // What is unusual about the image though it is read, one line each.
    std::vector<std::string> notes;
};

// The format a path names by its extension (.trd, .scl, any letter case).
// False for any other path.
bool image_format_of(const std::string& path, ImageFormat& format);

// Reads and checks the image in bytes[0..size). Returns "" and the
// catalogue in `disk` (with its notes), or one line that says what is
// wrong: too short or long, no TR-DOS id or SINCLAIR signature, an unknown
// disk type, more than 128 files, a file count that fits neither way of
// counting, an entry outside the disk, on the catalogue track, in the free
// space or past the end of the image, free counts past the disk's end,
// .scl headers or files past the end of the file.
std::string read_image(ImageFormat format, const std::uint8_t* bytes, std::size_t size, TrdosDisk& disk);

// An image without files: a .trd of 80 tracks on two sides (2,544 free
// sectors) whose label is the first 8 bytes of `label` (CP866), or an .scl.
std::vector<std::uint8_t> empty_image(ImageFormat format, const std::string& label);

// The 17-byte Hobeta header of a file: name, type, start and length as in
// its entry, a zero, its sectors and the checksum.
void hobeta_header(const TrdosFile& file, std::uint8_t* header);

// Whether `file` is the one that TR-DOS finds by this name (8 bytes), type
// and, for a `#` file, part number (the start's low byte).
bool finds_file(const TrdosFile& file, const std::uint8_t* name, std::uint8_t type, std::uint8_t part);

// The name under which the file whose Hobeta header begins at `header`
// (name, type, start) is added to the disk: the name itself when no file
// that is not deleted has that name and type (and, for a `#` file, that
// part number), else the name with its eighth byte replaced by the first of
// '0'-'9', 'a'-'z' that makes it new. False when none does.
bool free_file_name(const TrdosDisk& disk, const std::uint8_t* header, std::array<std::uint8_t, TRDOS_NAME_SIZE>& out);

// Adds the file whose Hobeta image (a valid header, then its sectors) is
// hobeta[0..size) under the name free_file_name gives, and writes its index
// to `index`. `disk` is what read_image gave for `image`. Returns "" or why
// it is refused, with `error` (when given) the errno value that fits: EINVAL
// for a Hobeta image that is not valid, its size not its header's, or a name
// that begins with byte 0x00 or 0x01; EEXIST when no free name is left;
// EROFS for an .scl whose sum is wrong; ENOSPC for no free entry or too few
// free sectors. `image` is changed only on success.
std::string add_file(std::vector<std::uint8_t>& image, const TrdosDisk& disk, const std::uint8_t* hobeta,
                     std::size_t size, std::size_t& index, int* error = nullptr);

// Erases entry `index` as TR-DOS does. In a .trd the last entry is taken
// back: its first name byte becomes 0x00, the file count drops by one, the
// first free sector becomes the file's first and its sectors are free
// again. Any other entry's first name byte becomes 0x01, the deleted count
// grows by one and its sectors stay used (as does a last entry's when a
// file that lies behind it on the disk would be in the free space). From an
// .scl the entry and its sectors are removed and the sum rewritten.
// Returns "" or why nothing was changed (an .scl whose sum is wrong).
std::string erase_file(std::vector<std::uint8_t>& image, const TrdosDisk& disk, std::size_t index);

// The DOS names under which the files are listed, by index; empty for a
// deleted file. A name is the file's name without trailing blanks ('_' when
// that leaves nothing), a dot, '$' and the type, each byte that may not
// stand in a received file's name replaced by '_'. A name that an earlier entry already has, in any letter
// case, gets '0'-'9' or 'a'-'z' after it; an entry for which all of them are
// taken is not listed.
using ListedNames = std::array<std::array<char, LISTED_NAME_SIZE>, SCL_MAX_FILES>;
void listed_names(const TrdosDisk& disk, ListedNames& names);

}  // namespace tov::host
