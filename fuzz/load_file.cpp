// load_file with arbitrary file contents and names, on a disk in memory. The
// input: a byte of options (bit 0: the file is missing; bit 1: the buffer
// holds an earlier image), two bytes that choose a failing file call, the
// name's length and bytes, the file's size (three bytes, up to 70,000), then
// its first bytes; the rest of the file is zero.
//
// Run time: one load; the only exchange is the CAN burst of a refusal, which
// the fuzz peer takes at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/world.h"
#include "images/image.h"
#include "sim/zx_exchanges.h"

namespace {
constexpr std::uint32_t MOST_FILE = 70000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tov;
    fuzz::FilesInput in(data, size);
    std::vector<std::uint8_t> name_bytes = in.bytes(in.byte());
    std::string name(name_bytes.begin(), name_bytes.end());
    name = name.substr(0, name.find('\0'));
    std::uint32_t file_size = (in.byte() | in.byte() << 8 | in.byte() << 16) % (MOST_FILE + 1);
    std::vector<std::uint8_t> file = in.bytes(file_size);
    file.resize(file_size, 0);

    fuzz::Input no_events(nullptr, 0);
    fuzz::World world(no_events);
    world.files.add_dir("\\GAMES");
    bool present = (in.options & 1) == 0 && world.files.put(name.c_str(), file);
    auto& transfer_buffer = world.session.transfer_buffer;
    if ((in.options & 2) != 0) {
        for (std::size_t i = 0; i < transfer_buffer.size(); ++i) transfer_buffer[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    world.files.set_fault(in.fault);
    const auto old_buffer = transfer_buffer;

    const bool got = load_file(world.session, name.c_str());
    world.peer.settle();
    world.files.check_closed();
    const std::uint8_t* b = transfer_buffer.data();

    if (!got) {
        if (!world.logged("File too long  or  No file")) fuzz::violation("a load failed without its report");
        if ((!present || file_size > static_cast<std::uint32_t>(MAX_IMAGE_SIZE)) && transfer_buffer != old_buffer) {
            fuzz::violation("a missing or too long file changed the buffer");
        }
        return 0;
    }
    if (!present) fuzz::violation("a missing file was loaded");
    if (file_size > static_cast<std::uint32_t>(MAX_IMAGE_SIZE)) fuzz::violation("a file too long was loaded");
    // Every image goes out with a header whose checksum holds.
    if (sim::header_checksum(b) != (b[15] | b[16] << 8)) fuzz::violation("the image's header is not valid");
    std::uint32_t sectors = b[14];
    std::uint32_t image_end;
    bool as_image = file_size >= 17 && std::equal(file.begin(), file.begin() + 15, b) &&
                    std::equal(file.begin() + 17, file.end(), b + 17);
    bool as_plain = file_size <= static_cast<std::uint32_t>(MAX_PLAIN_SIZE) &&
                    std::equal(file.begin(), file.end(), b + 17) && static_cast<std::uint32_t>(b[11] | b[12] << 8) == file_size &&
                    sectors == (file_size + 255) / 256 && b[8] == 'C';
    if (as_plain) {
        image_end = 17 + file_size;
    } else if (as_image) {
        image_end = file_size;
    } else {
        fuzz::violation("the buffer holds neither the file's image nor the file behind a made header");
    }
    // Nothing of an earlier image travels behind this one.
    for (std::uint32_t i = image_end; i < transfer_buffer.size(); ++i) {
        if (b[i] != 0) fuzz::violation("stale bytes behind the image", std::to_string(i));
    }
    return 0;
}
