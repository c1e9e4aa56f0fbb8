// run_command with arbitrary command strings, on a disk in memory and a
// command interpreter that only records. The input: a byte of options
// (bit 0: hobeta, bit 1: erase, bit 2: the interpreter does not start,
// bit 3: the command comes from the command line, not in a remote command
// frame, bit 4: 4,000 more files in the root), two bytes that choose a failing file call, the command's length
// and bytes, then the peer's events (fuzz/support/peer.h).
//
// Run time: the fuzz peer answers at the PC's first listen poll and breaks
// off with CAN once its events or its budget of port operations are used up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/support/world.h"
#include "link/frame.h"
#include "protocol/codes.h"
#include "server/commands.h"
#include "sim/zx_exchanges.h"

namespace {
using tov::fuzz::Bytes;

Bytes text_bytes(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('A' + (seed + i) % 26);
    return b;
}

Bytes image_bytes(const char* name, char type, std::size_t data, bool spoil) {
    Bytes image = tov::sim::make_image(name, type, text_bytes(data, 3));
    if (spoil) image[15] = static_cast<std::uint8_t>(image[15] ^ 0xFF);
    return image;
}

// The disk the commands see: plain files, Hobeta images (one with a wrong
// checksum), an empty file, the largest plain file that fits, one too large,
// and a directory.
void lay_out_disk(tov::fuzz::MemFiles& files) {
    files.add_dir("\\GAMES");
    files.put("\\README.TXT", text_bytes(300, 0));
    files.put("\\GAME.$C", image_bytes("GAME", 'C', 500, false));
    files.put("\\BAD.$C", image_bytes("BAD", 'C', 256, true));
    files.put("\\EMPTY.TXT", {});
    files.put("\\BIG.BIN", text_bytes(65280, 1));
    files.put("\\HUGE.BIN", text_bytes(65290, 2));
    files.put("\\GAMES\\ELITE.$B", image_bytes("ELITE", 'B', 200, false));
    files.put("\\GAMES\\NOTES.TXT", text_bytes(40, 5));
}

// A crowded root: more files than one batch sends and a listing longer than
// the catalogue takes.
void crowd_disk(tov::fuzz::MemFiles& files) {
    constexpr int CROWD = 4000;
    for (int i = 0; i < CROWD; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "\\F%04d.DAT", i);
        files.put(name, text_bytes(static_cast<std::size_t>(i % 300), static_cast<std::uint8_t>(i)));
    }
}

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// What the peer has seen: the last frame each way, and the blocks of the
// file under way as it got them, by number, with the count of its free
// replies at that file's block 1 (when it is still the same, every reply
// since came from the batch receiver, which acknowledges only what it got whole).
struct Seen {
    Bytes last_received;
    Bytes last_taken;
    std::map<int, Bytes> blocks;
    std::uint64_t free_at_first_block = 0;
};

void watch_peer(tov::fuzz::World& world, Seen& seen) {
    world.peer.on_received = [&world, &seen](const Bytes& f) {
        seen.last_received = f;
        if (!tov::fuzz::is_sound_block(f)) return;
        if (f[1] == 1) {
            seen.blocks.clear();
            seen.free_at_first_block = world.peer.free_replies();
        }
        seen.blocks[f[1] == 0 ? 256 : f[1]] = Bytes(f.begin() + 3, f.begin() + 259);
    };
    world.peer.on_taken = [&seen](const Bytes& f) { seen.last_taken = f; };
}

// The peer acknowledged honestly: it must hold the deleted file's whole image.
void check_peer_holds(const Seen& seen, const tov::fuzz::MemFile& f) {
    std::size_t sectors = seen.blocks.at(1)[14];
    Bytes image;
    for (std::size_t k = 1; k <= sectors + 1; ++k) {
        auto b = seen.blocks.find(static_cast<int>(k));
        if (b == seen.blocks.end()) tov::fuzz::violation("a file deleted of which the peer lacks a block", f.path);
        image.insert(image.end(), b->second.begin(), b->second.end());
    }
    image.resize(sectors * 256 + 17);
    const Bytes& file = f.bytes;
    std::size_t n = file.size();
    bool as_image = n >= 17 && n <= image.size() && std::equal(file.begin(), file.begin() + 15, image.begin()) &&
                    std::equal(file.begin() + 17, file.end(), image.begin() + 17) &&
                    std::all_of(image.begin() + static_cast<std::ptrdiff_t>(n), image.end(), [](std::uint8_t b) { return b == 0; });
    bool as_plain = n + 17 <= image.size() && std::equal(file.begin(), file.end(), image.begin() + 17) &&
                    static_cast<std::size_t>(image[11] | image[12] << 8) == n;
    if (!as_image && !as_plain) tov::fuzz::violation("a file deleted that the peer did not get intact", f.path);
}

// With erase on, a file is deleted only once the peer has acknowledged its EOT.
void check_removal(tov::fuzz::World& world, const Seen& seen, char letter, const tov::fuzz::MemFile& f) {
    if (letter != 'O' || !world.session.settings.erase) tov::fuzz::violation("a file deleted by a command that deletes nothing", f.path);
    world.peer.settle();  // the reply the PC has just read is complete for the peer too
    if (seen.last_received != Bytes{tov::EOT} || seen.last_taken != Bytes{tov::ACK}) {
        tov::fuzz::violation("a file deleted before the peer acknowledged its EOT", f.path);
    }
    if (seen.blocks.count(1) == 0 || world.peer.free_replies() != seen.free_at_first_block) return;
    check_peer_holds(seen, f);
}

void run(tov::Session& s, const Bytes& command, bool from_command_line) {
    if (from_command_line) {
        // A command-line argument: exactly its own bytes and a NUL.
        std::vector<char> argument(command.begin(), command.end());
        argument.push_back(0);
        tov::run_command(s, argument.data());
    } else {
        // A remote command frame, as the main loop hands it over: the string
        // from payload byte 1 up to the NUL behind the payload.
        s.rx.payload[0] = tov::NAK;
        std::copy(command.begin(), command.end(), s.rx.payload.begin() + 1);
        s.rx.length = static_cast<std::uint16_t>(command.size() + 1);
        s.rx.payload[s.rx.length] = 0;
        tov::run_command(s, tov::payload_text(s.rx) + 1);
    }
}

// After the command: only S ends the program, only U runs the interpreter
// (once, with the line cut at its blank), and no command made or changed a file.
void check_after(const tov::fuzz::World& world, const std::vector<tov::fuzz::MemFile>& before, char letter) {
    if (world.session.end_requested != (letter == 'S')) tov::fuzz::violation("the end of the program requested wrongly");
    for (const auto& line : world.shell.lines) {
        if (letter != 'U') tov::fuzz::violation("a command line run by another command");
        if (line.find_first_of(" \r") != std::string::npos) tov::fuzz::violation("a command line not cut at its blank");
    }
    if (world.shell.lines.size() > 1) tov::fuzz::violation("one command ran the interpreter twice");
    for (std::size_t i = 0; i < world.files.all().size(); ++i) {
        const tov::fuzz::MemFile& f = world.files.all()[i];
        if (f.made_in_run) tov::fuzz::violation("a command made a file", f.path);
        if (!f.removed && f.bytes != before[i].bytes) tov::fuzz::violation("a command changed a file", f.path);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tov;
    fuzz::FilesInput in(data, size);
    Bytes command = in.bytes(in.byte());
    fuzz::World world(in);
    lay_out_disk(world.files);
    if ((in.options & 0x10) != 0) crowd_disk(world.files);
    const std::vector<fuzz::MemFile> before = world.files.all();
    world.files.set_fault(in.fault);
    world.session.settings.hobeta = (in.options & 1) != 0;
    world.session.settings.erase = (in.options & 2) != 0;
    world.shell.starts = (in.options & 4) == 0;

    Seen seen;
    watch_peer(world, seen);
    const char letter = fold(command.empty() ? 0 : static_cast<char>(command[0]));
    world.files.on_remove = [&world, &seen, letter](const fuzz::MemFile& f) { check_removal(world, seen, letter, f); };

    run(world.session, command, (in.options & 8) != 0);
    world.peer.settle();

    check_after(world, before, letter);
    world.files.check_closed();
    return 0;
}
