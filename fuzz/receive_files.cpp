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

// What the batch has shown so far: the header block of the file under way
// and, for each file made, where its header came from.
struct Batch {
    Origin header;
    bool eot_taken = false;
    std::map<std::size_t, Origin> header_of;  // file index -> where it came from
};

// The header block the PC took: a sound block 1 that came while it asked
// with 'C' (each frame the PC receives answers the code it sent last).
void note_taken(tov::fuzz::World& world, Batch& batch, const Bytes& p) {
    batch.eot_taken = !p.empty() && p[0] == tov::EOT;
    bool asked_for_first = world.peer.code_answered() == tov::CODE_C;
    if (!asked_for_first || !tov::fuzz::is_sound_block(p) || p[1] != 1) return;
    batch.header.block.assign(p.begin() + 3, p.begin() + 259);
    batch.header.image.clear();
    const Bytes* image = world.peer.sending_image();
    // The image's first block: its first 256 bytes (zeros behind a short image).
    Bytes first(256, 0);
    if (image != nullptr) std::copy(image->begin(), image->begin() + std::min<std::size_t>(256, image->size()), first.begin());
    if (image != nullptr && first == batch.header.block) batch.header.image = *image;
}

// The acknowledgement of a file: it must be whole on disk by now.
void check_acknowledged(tov::fuzz::World& world, Batch& batch, const Bytes& f, bool hobeta) {
    if (f != Bytes{tov::ACK} || !batch.eot_taken) return;
    batch.eot_taken = false;
    if (batch.header_of.empty()) tov::fuzz::violation("an EOT acknowledged while no file was made");
    std::size_t last = batch.header_of.rbegin()->first;
    const MemFile& f_last = world.files.all()[last];
    if (f_last.removed || f_last.failed || !f_last.closed_ok) {
        tov::fuzz::violation("an EOT acknowledged for a file that is not whole on disk", f_last.path);
    }
    check_stored(f_last, batch.header_of.rbegin()->second, hobeta);
}

void watch_batch(tov::fuzz::World& world, Batch& batch, bool hobeta) {
    world.peer.on_taken = [&world, &batch](const Bytes& p) { note_taken(world, batch, p); };
    world.files.on_create = [&world, &batch](const MemFile&) {
        // Without a header block seen (the peer lost track of the line after
        // a fault), the header is the one the PC holds.
        const auto& held = world.session.transfer_buffer;
        if (batch.header.block.empty()) batch.header.block.assign(held.begin(), held.begin() + 256);
        batch.header_of[world.files.all().size() - 1] = batch.header;
        batch.header = Origin{};
    };
    world.peer.on_received = [&world, &batch, hobeta](const Bytes& f) { check_acknowledged(world, batch, f, hobeta); };
}

// The announcement [ESC, 'd', x, n, x] as the main loop hands it over.
void announce(tov::Frame& rx, const Bytes& announced) {
    rx.payload[0] = tov::ESC;
    rx.payload[1] = tov::CMD_FILES;
    for (int i = 0; i < 3; ++i) rx.payload[2 + i] = announced[static_cast<std::size_t>(i)];
    rx.length = 5;
    rx.payload[5] = 0;
}

// After the batch: the files that were there are untouched, and every file
// made is whole and as its header says, or gone.
void check_files(const tov::fuzz::World& world, const std::vector<MemFile>& before, Batch& batch, bool hobeta) {
    const auto& all = world.files.all();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const MemFile& f = all[i];
        if (!f.made_in_run) {
            if (f.removed || f.bytes != before[i].bytes) tov::fuzz::violation("a file that was there before was touched", f.path);
            continue;
        }
        if (f.removed) continue;
        if (f.failed || !f.closed_ok) tov::fuzz::violation("a file whose writing failed stays on disk", f.path);
        check_stored(f, batch.header_of[i], hobeta);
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
    const bool hobeta = (in.options & 1) != 0;
    world.session.settings.hobeta = hobeta;

    Batch batch;
    watch_batch(world, batch, hobeta);
    announce(world.session.rx, announced);
    receive_files(world.session);
    world.peer.settle();

    world.files.check_closed();
    check_files(world, before, batch, hobeta);
    return 0;
}

