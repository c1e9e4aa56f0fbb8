// The TR-DOS image formats on arbitrary bytes. The input: a byte of options
// (bit 0: .scl, else .trd; bits 1-7: the entry to erase), the sectors (0 to
// 3) and first name byte of a file to add, then the image (those that an
// input lacks are 0, and the image empty). A .trd shorter
// than a disk is a disk whose unused tail is left off, so a few kilobytes
// reach every field of its catalogue.
//
// Checks: an image that reads has every file's sectors inside its bytes and
// distinct listed names; adding a file and erasing one give images that read
// again, with the files that were there unchanged, and a refused addition
// leaves the image as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/pure/dos_names.h"
#include "host/pure/trdos_image.h"

namespace {
using namespace tov::host;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Every file that is not deleted, as its Hobeta image.
std::vector<Bytes> live_files(const TrdosDisk& disk, const Bytes& image) {
    std::vector<Bytes> files;
    for (std::size_t i = 0; i < disk.count; ++i) {
        const TrdosFile& f = disk.files[i];
        if (f.deleted) continue;
        std::size_t end = f.offset + f.sectors * TRDOS_SECTOR_SIZE;
        if (f.sectors > 0 && end > image.size()) broken("a file's sectors lie past the image's end");
        Bytes h(HOBETA_HEADER_SIZE);
        hobeta_header(f, h.data());
        if (f.sectors > 0) h.insert(h.end(), image.begin() + f.offset, image.begin() + static_cast<std::ptrdiff_t>(end));
        files.push_back(h);
    }
    return files;
}

void check_names(const TrdosDisk& disk) {
    ListedNames names;
    listed_names(disk, names);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < disk.count; ++i) {
        if (names[i][0] == 0) continue;
        if (disk.files[i].deleted) broken("a deleted file is listed");
        std::string folded(names[i].data());
        for (char& c : folded) c = dos_upper(c);
        if (folded.size() > 12 || !seen.insert(folded).second) broken("a listed name is too long or not unique");
    }
}

TrdosDisk read_or_die(ImageFormat format, const Bytes& image, const char* what) {
    TrdosDisk disk;
    std::string error = read_image(format, image.data(), image.size(), disk);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        broken(what);
    }
    return disk;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Missing option bytes are 0 and leave the image empty: every input, the
    // empty one included, reaches the reader, so that the fuzzer finds its
    // way in from an empty corpus.
    constexpr std::size_t OPTION_BYTES = 3;
    auto option = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
    ImageFormat format = (option(0) & 1) != 0 ? ImageFormat::scl : ImageFormat::trd;
    std::size_t erase = option(0) >> 1;
    std::uint8_t sectors = option(1) & 3;
    std::uint8_t first = option(2);
    Bytes image(data + std::min(size, OPTION_BYTES), data + size);

    TrdosDisk disk;
    if (!read_image(format, image.data(), image.size(), disk).empty()) return 0;
    std::vector<Bytes> before = live_files(disk, image);
    check_names(disk);

    Bytes added(HOBETA_HEADER_SIZE + sectors * TRDOS_SECTOR_SIZE, 0x5A);
    std::memcpy(added.data(), "added   ", 8);
    added[0] = first;
    added[8] = 'C';
    added[13] = 0;
    added[14] = sectors;
    std::uint16_t sum = hobeta_checksum(added.data());
    added[15] = static_cast<std::uint8_t>(sum & 0xFF);
    added[16] = static_cast<std::uint8_t>(sum >> 8);
    Bytes grown = image;
    std::size_t index = 0;
    if (add_file(grown, disk, added.data(), added.size(), index).empty()) {
        TrdosDisk after = read_or_die(format, grown, "an image with an added file does not read");
        std::vector<Bytes> now = live_files(after, grown);
        if (after.count != disk.count + 1 || now.size() != before.size() + 1) broken("the added file is missing");
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (now[i] != before[i]) broken("adding a file changed another");
        }
        Bytes expected = added;
        std::memcpy(expected.data(), after.files[index].name.data(), TRDOS_NAME_SIZE);
        sum = hobeta_checksum(expected.data());
        expected[15] = static_cast<std::uint8_t>(sum & 0xFF);
        expected[16] = static_cast<std::uint8_t>(sum >> 8);
        if (now.back() != expected) broken("the added file reads back differently");
        check_names(after);
    } else if (grown != image) {
        broken("a refused file changed the image");
    }

    if (erase < disk.count && !disk.files[erase].deleted) {
        Bytes shrunk = image;
        if (!erase_file(shrunk, disk, erase).empty()) {
            if (shrunk != image) broken("a refused erase changed the image");
            return 0;
        }
        TrdosDisk after = read_or_die(format, shrunk, "an image with an erased file does not read");
        std::vector<Bytes> now = live_files(after, shrunk);
        if (now.size() + 1 != before.size()) broken("erasing did not remove exactly one file");
        std::size_t live_index = 0;
        for (std::size_t i = 0; i < erase; ++i) live_index += disk.files[i].deleted ? 0 : 1;
        before.erase(before.begin() + static_cast<std::ptrdiff_t>(live_index));
        if (now != before) broken("erasing a file changed another");
    }
    return 0;
}
