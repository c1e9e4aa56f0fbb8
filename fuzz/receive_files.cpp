// receive_files with arbitrary announcements, headers and blocks, storing to
// a disk in memory. The input: a byte of options (bit 0: HOBETA; bit 1: every
// name for the Spectrum file "TEST    " of type C is taken already), two
// bytes that choose a failing file call, the announcement's three bytes
// [x, n, x], then the peer's events (fuzz/support/peer.h).
//
// What must hold: a file is acknowledged (ACK after its EOT) only when it is
// whole on disk; a file whose write or close failed does not stay; every
// file stored has the size its header gives and begins with the header's
// block; the files that were there before are untouched.
//
// Run time: the fuzz peer answers at the PC's first listen poll and breaks
// off with CAN once its events or its budget of port operations are used up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/support/world.h"
#include "images/image.h"
#include "images/receive.h"
#include "images/settings.h"
#include "link/frame.h"
#include "protocol/codes.h"

namespace {
using tov::fuzz::Bytes;
using tov::fuzz::MemFile;

constexpr char COLLISIONS[] = "0123456789abcdefghijklmnopqrstuvwxyz";

void take_every_test_name(tov::fuzz::MemFiles& files) {
    for (const char* stem : {"TEST____.$C", "TEST____.C"}) {
        files.put(stem, {'o', 'l', 'd'});
        for (const char* c = COLLISIONS; *c != 0; ++c) files.put((std::string(stem) + *c).c_str(), {'o', 'l', 'd'});
    }
}

struct Origin {
    Bytes block;  // the 256 data bytes of the header block the PC took
    Bytes image;  // the whole image, when a file event of the peer sent that block; else empty
};

// What the file made from `origin` must hold: the size its header gives, its
// first block, and all of the image when the peer sent one.
void check_stored(const MemFile& f, const Origin& origin, bool hobeta) {
    const Bytes& block = origin.block;
    std::size_t length = block[11] | block[12] << 8;
    std::size_t sectors = block[14];
    std::size_t size = hobeta ? sectors * 256 + 17 : std::min(length, sectors * 256);
    if (f.bytes.size() != size) {
        tov::fuzz::violation("a stored file's size does not match its header",
                             f.path + " " + std::to_string(f.bytes.size()) + " for " + std::to_string(size));
    }
    std::size_t from = hobeta ? 0 : 17;
    for (std::size_t i = 0; i < f.bytes.size() && from + i < 256; ++i) {
        if (f.bytes[i] != block[from + i]) tov::fuzz::violation("a stored file does not begin with its first block", f.path);
    }
    if (origin.image.empty()) return;
    if (!std::equal(f.bytes.begin(), f.bytes.end(), origin.image.begin() + static_cast<std::ptrdiff_t>(from))) {
        tov::fuzz::violation("a stored file differs from the image the peer sent", f.path);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tov;
    fuzz::FilesInput in(data, size);
    Bytes announced = in.bytes(3);
    announced.resize(3, 0);
    fuzz::World world(in);
    if ((in.options & 2) != 0) take_every_test_name(world.files);
    const std::vector<MemFile> before = world.files.all();
    world.files.set_fault(in.fault);
    HOBETA = (in.options & 1) != 0 ? 1 : 0;
    const bool hobeta = HOBETA != 0;

    // The header block the PC took: a sound block 1 that came while it asked
    // with 'C' (each frame the PC receives answers the code it sent last).
    Origin header;
    bool eot_taken = false;
    std::map<std::size_t, Origin> header_of;  // file index -> where it came from
    world.peer.on_taken = [&](const Bytes& p) {
        eot_taken = !p.empty() && p[0] == EOT;
        bool asked_for_first = world.peer.code_answered() == CODE_C;
        if (asked_for_first && fuzz::is_sound_block(p) && p[1] == 1) {
            header.block.assign(p.begin() + 3, p.begin() + 259);
            header.image.clear();
            const Bytes* image = world.peer.sending_image();
            // The image's first block: its first 256 bytes (zeros behind a short image).
            Bytes first(256, 0);
            if (image != nullptr) std::copy(image->begin(), image->begin() + std::min<std::size_t>(256, image->size()), first.begin());
            if (image != nullptr && first == header.block) header.image = *image;
        }
    };
    world.files.on_create = [&](const MemFile&) {
        // Without a header block seen (the peer lost track of the line after
        // a fault), the header is the one the PC holds.
        if (header.block.empty()) header.block.assign(transfer_buffer.begin(), transfer_buffer.begin() + 256);
        header_of[world.files.all().size() - 1] = header;
        header = Origin{};
    };
    world.peer.on_received = [&](const Bytes& f) {
        if (f != Bytes{ACK} || !eot_taken) return;
        eot_taken = false;
        // The acknowledgement of a file: it must be whole on disk by now.
        if (header_of.empty()) fuzz::violation("an EOT acknowledged while no file was made");
        std::size_t last = header_of.rbegin()->first;
        const MemFile& f_last = world.files.all()[last];
        if (f_last.removed || f_last.failed || !f_last.closed_ok) {
            fuzz::violation("an EOT acknowledged for a file that is not whole on disk", f_last.path);
        }
        check_stored(f_last, header_of.rbegin()->second, hobeta);
    };

    rx_frame.payload[0] = ESC;
    rx_frame.payload[1] = CMD_FILES;
    for (int i = 0; i < 3; ++i) rx_frame.payload[2 + i] = announced[static_cast<std::size_t>(i)];
    rx_frame.length = 5;
    rx_frame.payload[5] = 0;
    receive_files();
    world.peer.settle();

    world.files.check_closed();
    const auto& all = world.files.all();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const MemFile& f = all[i];
        if (!f.made_in_run) {
            if (f.removed || f.bytes != before[i].bytes) fuzz::violation("a file that was there before was touched", f.path);
            continue;
        }
        if (f.removed) continue;
        if (f.failed || !f.closed_ok) fuzz::violation("a file whose writing failed stays on disk", f.path);
        check_stored(f, header_of[i], hobeta);
    }
    return 0;
}
