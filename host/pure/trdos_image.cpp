/*
 * Reads TR-DOS disk images (.trd) and SCL archives (.scl) from a byte buffer into a TrdosDisk, and
 * stores or erases single files in that buffer. read_image picks the reader by format; damage
 * comes back as text, while oddities that do not prevent reading become notes in the disk.
 * add_file and erase_file patch a .trd in place but build a new .scl. Both take the TrdosDisk as
 * const: it describes the buffer as it was read, so after a change the image has to be read again
 * before the next one.
 */
#include "host/pure/trdos_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "host/pure/dos_names.h"

namespace tov::host {
namespace {

constexpr std::string_view SCL_SIGNATURE = "SINCLAIR";
constexpr std::size_t SCL_HEAD = 9;  // signature and count
constexpr std::size_t SCL_SUM_SIZE = 4;
// Both values are tested in the first byte of an entry's name, which is why add_file refuses names
// that begin with them.
constexpr std::uint8_t END_OF_CATALOGUE = 0x00;
constexpr std::uint8_t DELETED = 0x01;
// What replaces the eighth name byte, in turn, when a name and type are taken;
// and what follows a listed name that an earlier entry already has.
constexpr std::string_view COLLISION_CHARS = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t TRD_SYSTEM_BLANKS = TRD_SYSTEM + 0xEA;  // 9 blanks in a formatted disk
constexpr std::size_t TRD_SYSTEM_BLANK_COUNT = 9;

std::string hex(unsigned value) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text = "0x";
    if (value > 0xFF) text += DIGITS[(value >> 12) & 0xF], text += DIGITS[(value >> 8) & 0xF];
    text += DIGITS[(value >> 4) & 0xF];
    text += DIGITS[value & 0xF];
    return text;
}

// An entry for a message: its number from 1 and its name, printable bytes only.
std::string entry_text(std::size_t index, const std::uint8_t* name, std::uint8_t type) {
    std::string shown;
    for (std::size_t i = 0; i < TRDOS_NAME_SIZE; ++i) shown += name[i] >= 0x20 && name[i] < 0x7F ? char(name[i]) : '?';
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    shown += '.';
    shown += type >= 0x20 && type < 0x7F ? char(type) : '?';
    return "catalogue entry " + std::to_string(index + 1) + " (" + shown + ")";
}

std::uint32_t sum_of(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += bytes[i];
    return sum;
}

// The name, type, start, length and sectors of a file: 14 bytes, as an .scl
// holds them and as a .trd entry begins.
void read_fields(const std::uint8_t* at, TrdosFile& file) {
    std::memcpy(file.name.data(), at, TRDOS_NAME_SIZE);
    file.type = at[8];
    file.start = get_word(at + 9);
    file.length = get_word(at + 11);
    file.sectors = at[13];
    file.deleted = at[0] == DELETED;
}

void write_fields(const TrdosFile& file, std::uint8_t* at) {
    std::memcpy(at, file.name.data(), TRDOS_NAME_SIZE);
    at[8] = file.type;
    put_word(at + 9, file.start);
    put_word(at + 11, file.length);
    at[13] = file.sectors;
}

// The geometry a disk type byte gives: sides and tracks a side. False for an unknown type.
bool geometry_of(std::uint8_t disk_type, std::uint32_t& sides, std::uint32_t& tracks) {
    switch (disk_type) {
        case 0x16: sides = 2, tracks = 80; return true;
        case 0x17: sides = 2, tracks = 40; return true;
        case 0x18: sides = 1, tracks = 80; return true;
        case 0x19: sides = 1, tracks = 40; return true;
        default: return false;
    }
}

std::string geometry_text(std::uint8_t disk_type, std::uint32_t sides, std::uint32_t tracks) {
    return "type " + hex(disk_type) + ", " + std::to_string(tracks) + " tracks on " +
           (sides == 1 ? "one side" : "two sides");
}

// A .trd image's disk as its system sector gives it: its type's geometry
// and how far the disk may reach.
struct TrdGeometry {
    std::uint8_t type = 0;
    std::uint32_t sides = 0, tracks = 0;
    std::uint32_t type_sectors = 0;  // the sectors that its type gives
    std::uint32_t most_sectors = 0;  // the sectors at the most tracks a side
};

// The image's size and system sector: the geometry, the file count within
// bounds, and in `disk` the free space and the disk's size. "" or why the
// image cannot be read.
std::string read_trd_system(const std::uint8_t* bytes, std::size_t size, TrdosDisk& disk, TrdGeometry& g) {
    if (size < TRD_MIN_SIZE)
        return "truncated: " + std::to_string(size) + " bytes, too short for the catalogue (" +
               std::to_string(TRD_MIN_SIZE) + " bytes)";
    if (size % TRDOS_SECTOR_SIZE != 0)
        return "truncated: " + std::to_string(size) + " bytes is no whole number of 256-byte sectors";
    if (bytes[TRD_ID] != TRDOS_ID)
        return "no TR-DOS disk: the id byte at 0x8E7 is " + hex(bytes[TRD_ID]) + ", not 0x10";
    g.type = bytes[TRD_DISK_TYPE];
    if (!geometry_of(g.type, g.sides, g.tracks)) return "unknown disk type " + hex(g.type) + " (0x16 to 0x19 are known)";
    g.type_sectors = g.sides * g.tracks * TRDOS_TRACK_SECTORS;
    // A disk formatted to more tracks keeps its type byte; its free count says how far it reaches.
    g.most_sectors = g.sides * TRD_MAX_TRACKS * TRDOS_TRACK_SECTORS;
    // Images are often written full size whatever their type.
    const std::size_t most_bytes = std::max<std::size_t>(TRD_DISK_SIZE, g.most_sectors * TRDOS_SECTOR_SIZE);
    if (size > most_bytes)
        return "longer than its disk: " + std::to_string(size) + " bytes, a disk of " +
               geometry_text(g.type, g.sides, g.tracks) + " is at most " + std::to_string(most_bytes);
    const std::size_t counted = bytes[TRD_FILE_COUNT];
    if (counted > TRD_MAX_FILES) return "damaged catalogue: " + std::to_string(counted) + " files, more than 128";
    // Some programs write a sector number of 16 or more here, counting on
    // from the track's start; the logical sector is the same.
    disk.first_free = bytes[TRD_FIRST_FREE_TRACK] * TRDOS_TRACK_SECTORS + bytes[TRD_FIRST_FREE_SECTOR];
    disk.free_sectors = get_word(bytes + TRD_FREE_SECTORS);
    // The disk is as large as its type says unless the free space reaches further: with type 0x16,
    // first free sector 100 and 2,600 free sectors, it has 2,700 sectors, not 2,560. The tests
    // below hold that against the most tracks a disk may have.
    disk.disk_sectors = std::max(g.type_sectors, disk.first_free + disk.free_sectors);
    if (disk.first_free < TRDOS_TRACK_SECTORS || disk.first_free > g.most_sectors)
        return "damaged catalogue: the first free sector lies outside the disk";
    if (disk.disk_sectors > g.most_sectors)
        return "damaged catalogue: " + std::to_string(disk.free_sectors) + " free sectors from sector " +
               std::to_string(disk.first_free) + " run past the disk's end (" + std::to_string(g.most_sectors) +
               " sectors at " + std::to_string(TRD_MAX_TRACKS) + " tracks a side)";
    return "";
}

// The catalogue's entries into `disk`, each inside the disk and the image,
// and their number against the system sector's count (at most 128, as
// read_trd_system found). "" or the damage.
std::string read_trd_catalogue(const std::uint8_t* bytes, std::size_t size, TrdosDisk& disk) {
    const std::size_t counted = bytes[TRD_FILE_COUNT];
    std::size_t image_sectors = size / TRDOS_SECTOR_SIZE;
    std::size_t deleted = 0;
    disk.count = 0;
    // A zero first byte ends the list early; a full catalogue of TRD_MAX_FILES entries has no end
    // mark and stops by the loop's bound.
    for (std::size_t i = 0; i < TRD_MAX_FILES; ++i) {
        const std::uint8_t* entry = bytes + i * TRD_ENTRY_SIZE;
        if (entry[0] == END_OF_CATALOGUE) break;
        TrdosFile& file = disk.files[i];
        read_fields(entry, file);
        // Byte 15 is the track and byte 14 the sector in it: track 5, sector 3 is logical sector 5
        // * 16 + 3 = 83. `end` is the sector after the file's last.
        std::uint32_t first = entry[15] * TRDOS_TRACK_SECTORS + entry[14];
        std::uint32_t end = first + file.sectors;
        file.offset = first * static_cast<std::uint32_t>(TRDOS_SECTOR_SIZE);
        std::string which = entry_text(i, entry, file.type);
        if (first < TRDOS_TRACK_SECTORS) return "damaged catalogue: " + which + " lies on the catalogue track";
        if (end > disk.disk_sectors) return "damaged catalogue: " + which + " lies outside the disk";
        if (end > disk.first_free) return "damaged catalogue: " + which + " lies in the free space";
        // An image may be cut short of its disk as long as no live file loses data, so deleted and
        // empty files are let through here.
        if (!file.deleted && file.sectors > 0 && end > image_sectors)
            return "truncated: " + which + " lies past the end of the image";
        if (file.deleted) ++deleted;
        disk.count = i + 1;
    }
    disk.counted = static_cast<std::uint32_t>(counted);
    // Two ways of counting are accepted. With 10 entries, 3 of them deleted, a count of 10 is the
    // plain one and 7 counts the live files alone; 8 is damage. The flag is remembered so that
    // erase_file can keep the count in the same manner.
    disk.counts_live_only = deleted > 0 && counted == disk.count - deleted;
    if (disk.count != counted && !disk.counts_live_only)
        return "damaged catalogue: it holds " + std::to_string(disk.count) + " entries, its system sector counts " +
               std::to_string(counted);
    return "";
}

// What reads but is not as TR-DOS writes it, as notes in `disk`.
void note_trd_oddities(std::size_t size, const TrdGeometry& g, TrdosDisk& disk) {
    if (disk.counts_live_only)
        disk.notes.push_back("its system sector counts the " + std::to_string(disk.counted) +
                             " files that are not deleted, not all " + std::to_string(disk.count) + " entries");
    // The track count is rounded up to whole tracks a side: 2,700 sectors on two sides are (2,700
    // + 31) / 32 = 85.
    if (disk.disk_sectors > g.type_sectors) {
        std::uint32_t side = g.sides * TRDOS_TRACK_SECTORS;
        disk.notes.push_back("its free space reaches past its disk (" + geometry_text(g.type, g.sides, g.tracks) +
                             ") to " + std::to_string((disk.disk_sectors + side - 1) / side) + " tracks a side");
    }
    if (size > disk.disk_sectors * TRDOS_SECTOR_SIZE)
        disk.notes.push_back("it is " + std::to_string(size) + " bytes long, its disk (" +
                             geometry_text(g.type, g.sides, g.tracks) + ") " +
                             std::to_string(disk.disk_sectors * TRDOS_SECTOR_SIZE) +
                             ": the bytes past the disk are kept as they are");
}

// The order matters: read_trd_catalogue measures each entry against first_free and disk_sectors,
// which read_trd_system fills in. Notes are made only for an image that passed both.
std::string read_trd(const std::uint8_t* bytes, std::size_t size, TrdosDisk& disk) {
    TrdGeometry geometry;
    std::string error = read_trd_system(bytes, size, disk, geometry);
    if (error.empty()) error = read_trd_catalogue(bytes, size, disk);
    if (error.empty()) note_trd_oddities(size, geometry, disk);
    return error;
}

std::string read_scl(const std::uint8_t* bytes, std::size_t size, TrdosDisk& disk) {
    if (size < SCL_HEAD || std::memcmp(bytes, SCL_SIGNATURE.data(), SCL_SIGNATURE.size()) != 0)
        return "no SCL archive: it does not begin with SINCLAIR and a file count";
    // One byte holds the count, so an archive can list up to 255 files, more than a disk. With 2
    // files the sectors begin at 9 + 2 * 14 = 37.
    disk.count = bytes[8];
    std::size_t data = SCL_HEAD + disk.count * SCL_ENTRY_SIZE;
    if (data + SCL_SUM_SIZE > size)
        return "truncated: the headers of its " + std::to_string(disk.count) + " files run past the end of the file";
    // An .scl stores no positions: the files' sectors follow one another in the order of the
    // headers. If the first file begins at 37 and has 3 sectors, the second begins at 37 + 768 =
    // 805. The offsets are tested against the size once, after the loop.
    std::size_t offset = data;
    for (std::size_t i = 0; i < disk.count; ++i) {
        TrdosFile& file = disk.files[i];
        read_fields(bytes + SCL_HEAD + i * SCL_ENTRY_SIZE, file);
        file.offset = static_cast<std::uint32_t>(offset);
        offset += file.sectors * TRDOS_SECTOR_SIZE;
    }
    if (offset + SCL_SUM_SIZE > size)
        return "truncated: its " + std::to_string(disk.count) + " files need " + std::to_string(offset + SCL_SUM_SIZE) +
               " bytes, the file has " + std::to_string(size);
    disk.sum_at = offset;
    std::uint32_t stored = get_word(bytes + offset) | static_cast<std::uint32_t>(get_word(bytes + offset + 2)) << 16;
    // A wrong sum does not stop the reading. It sets the flag by which unwritable() later turns
    // away changes, since a rebuilt archive would get a fresh sum and hide the damage.
    disk.sum_wrong = stored != sum_of(bytes, offset);
    if (disk.sum_wrong)
        disk.notes.push_back("the sum at its end does not match its bytes: it is read as it is, and nothing is "
                             "stored into it or erased from it");
    if (offset + SCL_SUM_SIZE < size)
        disk.notes.push_back(std::to_string(size - offset - SCL_SUM_SIZE) +
                             " bytes follow its sum: they are kept as they are");
    std::size_t sectors = (offset - data) / TRDOS_SECTOR_SIZE;
    if (disk.count > TRD_MAX_FILES)
        disk.notes.push_back("it holds " + std::to_string(disk.count) + " files, more than the 128 of a disk");
    if (sectors > TRD_EMPTY_FREE)
        disk.notes.push_back("its files take " + std::to_string(sectors) + " sectors, more than the 2,544 of a disk");
    return "";
}

// The .scl of these files, in this order, with the sectors from `from`,
// and then the bytes that followed the sum of `old` (an image read into `old`).
std::vector<std::uint8_t> build_scl(const std::vector<const TrdosFile*>& files, const std::uint8_t* from,
                                    const TrdosFile* added, const std::uint8_t* added_data,
                                    const std::vector<std::uint8_t>* old = nullptr, std::size_t old_sum_at = 0) {
    // The result grows in a buffer of its own because callers pass the old image as `from` and
    // `old` and then assign over it.
    std::vector<std::uint8_t> out(SCL_SIGNATURE.begin(), SCL_SIGNATURE.end());
    std::size_t count = files.size() + (added != nullptr ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(count));
    std::uint8_t fields[SCL_ENTRY_SIZE];
    for (const TrdosFile* file : files) {
        write_fields(*file, fields);
        out.insert(out.end(), fields, fields + SCL_ENTRY_SIZE);
    }
    if (added != nullptr) {
        write_fields(*added, fields);
        out.insert(out.end(), fields, fields + SCL_ENTRY_SIZE);
    }
    // The sectors must go out in the same order as the headers, with the added file last in both,
    // because a reader finds them by adding up sector counts.
    for (const TrdosFile* file : files) {
        const std::uint8_t* data = from + file->offset;
        out.insert(out.end(), data, data + file->sectors * TRDOS_SECTOR_SIZE);
    }
    if (added != nullptr) out.insert(out.end(), added_data, added_data + added->sectors * TRDOS_SECTOR_SIZE);
    // Taken when headers and sectors are all in place and before the sum itself is appended, low
    // byte first: 0x1234 goes out as 34 12 00 00. The bytes kept from behind the old sum come
    // after it and are not summed.
    std::uint32_t sum = sum_of(out.data(), out.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    if (old != nullptr) out.insert(out.end(), old->begin() + static_cast<std::ptrdiff_t>(old_sum_at + SCL_SUM_SIZE), old->end());
    return out;
}

constexpr std::uint8_t SEQUENTIAL = '#';

// Whether a file that is not deleted has this name and type, and for a `#`
// file this part number.
bool taken(const TrdosDisk& disk, const std::uint8_t* name, std::uint8_t type, std::uint8_t part) {
    for (std::size_t i = 0; i < disk.count; ++i) {
        if (!disk.files[i].deleted && finds_file(disk.files[i], name, type, part)) return true;
    }
    return false;
}

// Why nothing is to be written into this image, or "".
std::string unwritable(const TrdosDisk& disk) {
    return disk.sum_wrong ? "the archive's sum does not match its bytes: it may be damaged" : "";
}

}  // namespace

bool image_format_of(const std::string& path, ImageFormat& format) {
    if (path.size() < 4 || path[path.size() - 4] != '.') return false;
    std::string extension = path.substr(path.size() - 3);
    for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (extension == "trd") format = ImageFormat::trd;
    else if (extension == "scl") format = ImageFormat::scl;
    else return false;
    return true;
}

std::string read_image(ImageFormat format, const std::uint8_t* bytes, std::size_t size, TrdosDisk& disk) {
    disk = TrdosDisk{};
    disk.format = format;
    std::string error = format == ImageFormat::trd ? read_trd(bytes, size, disk) : read_scl(bytes, size, disk);
    // The readers fill entries as they go, so a failure can leave some behind; a count of 0 hides
    // them from code that goes by the count.
    if (!error.empty()) disk.count = 0, disk.notes.clear();
    return error;
}

std::vector<std::uint8_t> empty_image(ImageFormat format, const std::string& label) {
    // An empty archive is 13 bytes: the signature, a count of 0 and the sum of the letters, 597.
    if (format == ImageFormat::scl) return build_scl({}, nullptr, nullptr, nullptr);
    // Zeros already mean an empty catalogue, as the first entry's first byte is the end mark, and
    // a file count of 0. The steps below set what must differ, among it the free space: it begins
    // at track 1, past the catalogue track, and has 2,560 - 16 = 2,544 sectors.
    std::vector<std::uint8_t> image(TRD_DISK_SIZE, 0);
    image[TRD_FIRST_FREE_SECTOR] = 0;
    image[TRD_FIRST_FREE_TRACK] = 1;
    image[TRD_DISK_TYPE] = DISK_80_TRACKS_2_SIDES;
    put_word(&image[TRD_FREE_SECTORS], TRD_DISK_SIZE / TRDOS_SECTOR_SIZE - TRDOS_TRACK_SECTORS);
    image[TRD_ID] = TRDOS_ID;
    std::memset(&image[TRD_SYSTEM_BLANKS], ' ', TRD_SYSTEM_BLANK_COUNT);
    for (std::size_t i = 0; i < TRDOS_NAME_SIZE; ++i)
        image[TRD_LABEL + i] = i < label.size() ? static_cast<std::uint8_t>(label[i]) : ' ';
    return image;
}

void hobeta_header(const TrdosFile& file, std::uint8_t* header) {
    put_hobeta_header(file.name.data(), file.type, file.start, file.length, file.sectors, header);
}

bool finds_file(const TrdosFile& file, const std::uint8_t* name, std::uint8_t type, std::uint8_t part) {
    // The name is compared byte for byte, case and trailing blanks included. Parts of one `#` file
    // share name and type and differ in the low byte of `start`, so start 0x0003 is found as part
    // 3.
    return file.type == type && std::memcmp(file.name.data(), name, TRDOS_NAME_SIZE) == 0 &&
           (type != SEQUENTIAL || (file.start & 0xFF) == part);
}

// Tries the name as it is, then with each of 36 characters in the eighth byte: "pictures" becomes
// "picture0", then "picture1". A shorter name keeps its blanks before that character. That makes
// 37 names at most; on false `out` holds the last one tried.
bool free_file_name(const TrdosDisk& disk, const std::uint8_t* header, std::array<std::uint8_t, TRDOS_NAME_SIZE>& out) {
    const std::uint8_t type = header[8], part = header[9];
    std::memcpy(out.data(), header, TRDOS_NAME_SIZE);
    if (!taken(disk, out.data(), type, part)) return true;
    for (char c : COLLISION_CHARS) {
        out[TRDOS_NAME_SIZE - 1] = static_cast<std::uint8_t>(c);
        if (!taken(disk, out.data(), type, part)) return true;
    }
    return false;
}

// Adds the file of a Hobeta image as the last entry. The refusals come before the first write, so
// an image that is refused is unchanged and `index` is not set; `error`, which may be null, gets
// an errno value for the reason. On success `index` is the old entry count, the place of the new
// entry.
std::string add_file(std::vector<std::uint8_t>& image, const TrdosDisk& disk, const std::uint8_t* hobeta,
                     std::size_t size, std::size_t& index, int* error) {
    auto refuse = [error](int reason, std::string why) {
        if (error != nullptr) *error = reason;
        return why;
    };
    if (size < HOBETA_HEADER_SIZE || !hobeta_header_is_valid(hobeta)) return refuse(EINVAL, "no valid Hobeta header");
    TrdosFile file{};
    read_fields(hobeta, file);
    // read_fields takes byte 13 as the sector count, but in a Hobeta header that is the zero byte
    // and the count follows at 14.
    file.sectors = hobeta[14];
    if (size != HOBETA_HEADER_SIZE + file.sectors * TRDOS_SECTOR_SIZE)
        return refuse(EINVAL, "the image's size does not match its header's sectors");
    // A first name byte of 0x00 or 0x01 would end the catalogue or mark the file deleted.
    if (hobeta[0] == END_OF_CATALOGUE || hobeta[0] == DELETED)
        return refuse(EINVAL, "a name that begins with byte 0x00 or 0x01");
    if (!free_file_name(disk, hobeta, file.name)) return refuse(EEXIST, "every name for it is taken");
    if (std::string why = unwritable(disk); !why.empty()) return refuse(EROFS, why);
    const std::uint8_t* data = hobeta + HOBETA_HEADER_SIZE;

    if (disk.format == ImageFormat::scl) {
        // The archive holds no more than one disk would.
        if (disk.count >= TRD_MAX_FILES)
            return refuse(ENOSPC, "the archive holds " + std::to_string(disk.count) + " files, a disk 128");
        std::uint32_t used = 0;
        for (std::size_t i = 0; i < disk.count; ++i) used += disk.files[i].sectors;
        // An archive read with more sectors than a disk holds has none left; a plain subtraction
        // would wrap to a huge number.
        std::uint32_t left = used < TRD_EMPTY_FREE ? TRD_EMPTY_FREE - used : 0;
        if (file.sectors > left)
            return refuse(ENOSPC, "it needs " + std::to_string(file.sectors) + " sectors, " + std::to_string(left) +
                                      " are free in the archive");
        std::vector<const TrdosFile*> files;
        for (std::size_t i = 0; i < disk.count; ++i) files.push_back(&disk.files[i]);
        image = build_scl(files, image.data(), &file, data, &image, disk.sum_at);
        index = disk.count;
        return "";
    }
    if (disk.count >= TRD_MAX_FILES) return refuse(ENOSPC, "the catalogue holds 128 files");
    if (file.sectors > disk.free_sectors || disk.first_free + file.sectors > disk.disk_sectors)
        return refuse(ENOSPC, "it needs " + std::to_string(file.sectors) + " sectors, " +
                                  std::to_string(disk.free_sectors) + " are free");
    std::size_t end = (disk.first_free + file.sectors) * TRDOS_SECTOR_SIZE;
    // A short image grows only as far as the new file needs, not to the full disk; the gap up to
    // it is filled with zeros.
    if (image.size() < end) image.resize(end, 0);
    std::memcpy(&image[disk.first_free * TRDOS_SECTOR_SIZE], data, file.sectors * TRDOS_SECTOR_SIZE);
    std::uint8_t* entry = &image[disk.count * TRD_ENTRY_SIZE];
    write_fields(file, entry);
    // Whatever lay behind the catalogue's end stays behind it.
    if (disk.count + 1 < TRD_MAX_FILES) std::memset(entry + TRD_ENTRY_SIZE, 0, TRD_ENTRY_SIZE);
    entry[14] = static_cast<std::uint8_t>(disk.first_free % TRDOS_TRACK_SECTORS);
    entry[15] = static_cast<std::uint8_t>(disk.first_free / TRDOS_TRACK_SECTORS);
    std::uint32_t first_free = disk.first_free + file.sectors;
    image[TRD_FIRST_FREE_SECTOR] = static_cast<std::uint8_t>(first_free % TRDOS_TRACK_SECTORS);
    image[TRD_FIRST_FREE_TRACK] = static_cast<std::uint8_t>(first_free / TRDOS_TRACK_SECTORS);
    put_word(&image[TRD_FREE_SECTORS], disk.free_sectors - file.sectors);
    // `counted` and not `count` is raised, so an image that counts live files alone stays that
    // way: 7 of 10 entries become 8 of 11.
    image[TRD_FILE_COUNT] = static_cast<std::uint8_t>(disk.counted + 1);
    index = disk.count;
    return "";
}

std::string erase_file(std::vector<std::uint8_t>& image, const TrdosDisk& disk, std::size_t index) {
    if (index >= disk.count || disk.files[index].deleted) return "no such file";
    if (std::string why = unwritable(disk); !why.empty()) return why;
    if (disk.format == ImageFormat::scl) {
        std::vector<const TrdosFile*> files;
        for (std::size_t i = 0; i < disk.count; ++i) {
            if (i != index) files.push_back(&disk.files[i]);
        }
        image = build_scl(files, image.data(), nullptr, nullptr, &image, disk.sum_at);
        return "";
    }
    const TrdosFile& file = disk.files[index];
    const std::uint32_t first = file.offset / TRDOS_SECTOR_SIZE;
    bool last = index + 1 == disk.count;
    // Its space is given back only when no other file lies behind its start.
    for (std::size_t i = 0; last && i < index; ++i) {
        const TrdosFile& other = disk.files[i];
        // Entries need not be in the order of their sectors, and deleted ones still occupy theirs.
        // If the file starts at sector 83 and another ends at 90, setting the first free sector to
        // 83 would hand out sectors in use.
        if (other.offset / TRDOS_SECTOR_SIZE + other.sectors > first) last = false;
    }
    if (last) {
        // The end mark moves onto the file's entry, the first free sector goes back to the file's
        // start and its sectors are added to the free count.
        image[index * TRD_ENTRY_SIZE] = END_OF_CATALOGUE;
        image[TRD_FILE_COUNT] = static_cast<std::uint8_t>(disk.counted - 1);
        image[TRD_FIRST_FREE_SECTOR] = static_cast<std::uint8_t>(first % TRDOS_TRACK_SECTORS);
        image[TRD_FIRST_FREE_TRACK] = static_cast<std::uint8_t>(first / TRDOS_TRACK_SECTORS);
        put_word(&image[TRD_FREE_SECTORS], disk.free_sectors + file.sectors);
        return "";
    }
    // Here the entry, its sectors and the plain file count stay; the name loses its first byte to
    // the mark. The deleted count stops at 255 rather than wrapping to 0.
    image[index * TRD_ENTRY_SIZE] = DELETED;
    if (image[TRD_DELETED_COUNT] < 0xFF) ++image[TRD_DELETED_COUNT];
    // A count of the files alone counts one fewer.
    if (disk.counts_live_only) image[TRD_FILE_COUNT] = static_cast<std::uint8_t>(disk.counted - 1);
    return "";
}

void listed_names(const TrdosDisk& disk, ListedNames& names) {
    std::set<std::string> seen;
    // names[i] belongs to disk.files[i]. Deleted files keep their empty string, so the two stay in
    // step.
    for (std::size_t i = 0; i < names.size(); ++i) names[i][0] = 0;
    for (std::size_t i = 0; i < disk.count; ++i) {
        const TrdosFile& file = disk.files[i];
        if (file.deleted) continue;
        std::size_t length = TRDOS_NAME_SIZE;
        while (length > 0 && file.name[length - 1] == ' ') --length;
        char base[LISTED_NAME_SIZE] = {};
        std::size_t n = 0;
        for (std::size_t k = 0; k < length; ++k) base[n++] = received_name_char(file.name[k]);
        if (n == 0) base[n++] = '_';
        base[n++] = '.';
        base[n++] = '$';
        base[n++] = received_name_char(file.type);
        // The name itself, then with each collision character after it.
        for (std::size_t c = 0; c <= COLLISION_CHARS.size(); ++c) {
            // The first round writes the NUL and so tries the bare name. A second "boot.$B" is
            // listed as "boot.$B0", the next as "boot.$B1"; the earliest entry keeps the plain
            // name.
            base[n] = c == 0 ? '\0' : COLLISION_CHARS[c - 1];
            // insert both tests and claims the name, in its folded form. Should all 37 forms be
            // taken, the entry's name stays empty.
            if (seen.insert(dos_folded(base)).second) {
                std::memcpy(names[i].data(), base, LISTED_NAME_SIZE);
                break;
            }
        }
    }
}

}  // namespace tov::host
