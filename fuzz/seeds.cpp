// Writes the seed corpus of the fuzz targets: valid frames as line statuses,
// valid blocks and headers, real batches, the commands, and files to load.
//   tov-fuzz-seeds DIR    writes DIR/<target>/<seed>
// The encodings follow the inputs that the targets and the fuzz peer
// (support/peer.h) read.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/cable.h"
#include "sim/zx_exchanges.h"

namespace {
using tov::sim::Bytes;
namespace fs = std::filesystem;

fs::path out_dir;

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(out_dir / target);
    std::ofstream f(out_dir / target / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- statuses

// The status values that deliver one frame to receive_frame: a start request
// answered (clock up, then both lines down), then per bit the clock up with
// the data (read twice: the clock wait, then the data) and the clock down.
Bytes statuses_for(const Bytes& wire, std::uint8_t noise = 0) {
    // Noise is set in each status, so it must leave out 0x20 and 0x08, the clock and data bits
    // that carry the frame. A wire of n bytes gives 3 + 24 * n statuses.
    Bytes s{static_cast<std::uint8_t>(0x20 | noise), noise, noise};
    for (std::uint8_t byte : wire) {
        // Bits go most significant first. The byte 0x06 gives 0x20 for its first five bits, 0x28
        // for the next two and 0x20 for the last, each pushed twice and followed by the clock
        // down.
        for (int bit = 7; bit >= 0; --bit) {
            auto v = static_cast<std::uint8_t>(0x20 | (((byte >> bit) & 1) != 0 ? 0x08 : 0) | noise);
            s.push_back(v);
            s.push_back(v);
            s.push_back(noise);
        }
    }
    return s;
}

// ---------------------------------------------------------------- peer events

Bytes ev_frame(const Bytes& payload) {
    // The peer adds 256 to the length byte when op bit 7 is set, so a payload of 260 begins 0x80,
    // 0x04.
    Bytes e{static_cast<std::uint8_t>(payload.size() >= 256 ? 0x80 : 0x00),
            static_cast<std::uint8_t>(payload.size() & 0xFF)};
    return e + payload;
}
Bytes ev_code(std::uint8_t code) { return {1, code}; }
// The spoil bits become the high four bits of the op, and the peer does one kind of damage for
// each: 1 flips a bit of the checksum, 2 a bit of the complemented number, 4 replaces the first
// byte, 8 cuts off the last. Spoil 2 thus gives the op 0x22.
Bytes ev_block(std::uint8_t number, std::uint8_t seed, std::uint8_t spoil = 0) {
    return {static_cast<std::uint8_t>(2 | spoil << 4), number, seed};
}
Bytes header_fields(const std::string& name, char type, std::uint16_t length, std::uint8_t sectors) {
    Bytes h;
    // Short names are padded with spaces and long ones cut, since the peer reads exactly 8 name
    // bytes. It works out the checksum itself, so none is written here.
    for (std::size_t i = 0; i < 8; ++i) h.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : ' ');
    h.push_back(static_cast<std::uint8_t>(type));
    h.push_back(static_cast<std::uint8_t>(length));
    h.push_back(static_cast<std::uint8_t>(length >> 8));
    h.push_back(sectors);
    return h;
}
Bytes ev_header(const std::string& name, char type, std::uint16_t length, std::uint8_t sectors, bool spoil = false) {
    // Bit 4 makes the peer's header checksum one too high. Bit 5 stays clear, so no number byte
    // follows and the header goes out as block 1.
    return Bytes{static_cast<std::uint8_t>(3 | (spoil ? 0x10 : 0))} + header_fields(name, type, length, sectors);
}
Bytes ev_file(const std::string& name, char type, std::uint16_t length, std::uint8_t seed, bool spoil = false) {
    // Rounds up to whole sectors: 300 gives 555 / 256 = 2, and 0 gives none. The count is one
    // byte, so the length may go up to 65280, which gives 255.
    auto sectors = static_cast<std::uint8_t>((length + 255) / 256);
    // Without op bit 5 the peer takes the sector count modulo 8, so counts from 8 on need the bit
    // to survive: 1000 bytes are 4 sectors and go without it, 2000 are 8 and set it.
    auto op = static_cast<std::uint8_t>(4 | (spoil ? 0x10 : 0) | (sectors >= 8 ? 0x20 : 0));
    return Bytes{op} + header_fields(name, type, length, sectors) +
           Bytes{seed};
}
// Quiet long enough for the PC's whole wait for a reply, or a drain of the line.
Bytes ev_silence(std::uint8_t units) { return {5, units}; }
constexpr std::uint8_t REPLY_WAIT_UNITS = 40;   // 327,680 operations
constexpr std::uint8_t DRAIN_WAIT_UNITS = 170;  // 1,392,640 operations
// Bit 0 is the most significant bit of the first wire byte, sync included. The flip applies to the
// next frame the peer sends and is then forgotten.
Bytes ev_flip(std::uint16_t bit) { return {6, static_cast<std::uint8_t>(bit), static_cast<std::uint8_t>(bit >> 8)}; }
Bytes ev_drop(std::uint16_t bit) { return {7, static_cast<std::uint8_t>(bit), static_cast<std::uint8_t>(bit >> 8)}; }
Bytes ev_stall(std::uint8_t byte, std::uint8_t units) { return {8, byte, units}; }
Bytes ev_receiver(int replies) {
    Bytes e;
    // An event holds its number of replies less one, so at most 256: 300 becomes 9, 255 and then
    // 9, 43. The peer reads the second event once the first is used up.
    for (; replies > 0; replies -= 256) e = e + Bytes{9, static_cast<std::uint8_t>((replies > 256 ? 256 : replies) - 1)};
    return e;
}
// The peer adds neither sync bytes nor length, so the wire must bring its own. It has to be
// shorter than 256 bytes, as op bit 7 stays clear.
Bytes ev_raw(const Bytes& wire) { return Bytes{10, static_cast<std::uint8_t>(wire.size())} + wire; }
Bytes ev_error(std::uint8_t b) { return {11, b}; }

Bytes block_payload(std::uint8_t number, std::uint8_t fill) {
    Bytes data(256, fill);
    return tov::sim::block_frame(number, data.data());
}

// ---------------------------------------------------------------- targets

void frame_receiver() {
    using tov::sim::frame_bytes;
    write("frame_receiver", "ack", statuses_for(frame_bytes({0x06})));
    // 0xD7 is all bits but 0x20 and 0x08, so a status with clock and data up reads 0xFF.
    write("frame_receiver", "si_noisy", statuses_for(frame_bytes({0x0F}), 0xD7));
    write("frame_receiver", "announce", statuses_for(frame_bytes({0x1B, 'd', 2, 2, 0})));
    write("frame_receiver", "command", statuses_for(frame_bytes(text("\x15I "))));
    write("frame_receiver", "empty", statuses_for(frame_bytes({})));
    write("frame_receiver", "block", statuses_for(frame_bytes(block_payload(1, 0x55))));
    // The length bytes 0x06, 0x01 mean 262, one more than the 261 bytes of a block, while just two
    // payload bytes follow.
    write("frame_receiver", "too_long", statuses_for(Bytes{0xAA, 0x55, 0x06, 0x01, 0x01, 0x02}));
    write("frame_receiver", "bad_sync", statuses_for(Bytes{0xAB, 0x55, 0x01, 0x00, 0x06}));
    write("frame_receiver", "two_frames", statuses_for(frame_bytes({0x43})) + statuses_for(frame_bytes({0x04})));
}

void request_block() {
    // [first number, options] then events. Options: bit 0 EOT last, bits 1-2 more calls.
    write("request_block", "block1", Bytes{1, 0} + ev_block(1, 7));
    write("request_block", "header", Bytes{1, 0} + ev_header("GAME", 'C', 300, 2));
    write("request_block", "repeat_then_next", Bytes{5, 0} + ev_block(4, 1) + ev_block(6, 2) + ev_block(5, 3));
    write("request_block", "damaged_then_good",
          Bytes{2, 0} + ev_block(2, 1, 1) + ev_block(2, 1, 2) + ev_block(2, 1, 4) + ev_block(2, 1, 8) + ev_block(2, 1));
    write("request_block", "eot", Bytes{0, 1} + ev_code(0x04));
    // Options 7 set the EOT bit and three more calls, four in all for three blocks and the final
    // code. The numbers cross the wrap from 255 to 0.
    write("request_block", "sequence_then_eot",
          Bytes{254, 7} + ev_block(254, 1) + ev_block(255, 2) + ev_block(0, 3) + ev_code(0x04));
    write("request_block", "end_receive", Bytes{1, 0} + ev_code(0x20));
    write("request_block", "break", Bytes{3, 0} + ev_block(2, 9) + ev_code(0x20));
    write("request_block", "cancel", Bytes{3, 0} + ev_code(0x18));
    write("request_block", "error", Bytes{3, 0} + ev_error(0));
    write("request_block", "timeout_then_block", Bytes{1, 0} + ev_silence(REPLY_WAIT_UNITS) + ev_block(1, 4));
    // Bit 100 lies in byte 12 of the first block's wire, mask 0x08. The second copy goes out
    // without the flip.
    write("request_block", "flipped", Bytes{1, 0} + ev_flip(100) + ev_block(1, 4) + ev_block(1, 4));
    write("request_block", "dropped", Bytes{1, 0} + ev_drop(20) + ev_block(1, 4) + ev_block(1, 4));
    write("request_block", "frame_of_260", Bytes{1, 0} + ev_frame(Bytes(260, 1)) + ev_block(1, 4));
    write("request_block", "raw_long", Bytes{1, 0} + ev_raw({0xAA, 0x55, 0x06, 0x01, 0x01}) + ev_block(1, 4));
}

void run_command() {
    // [options, fault kind, fault count, length, command...] then events.
    auto cmd = [](std::uint8_t options, const std::string& c) {
        return Bytes{options, 0, 0, static_cast<std::uint8_t>(c.size())} + text(c);
    };
    Bytes receive_all = ev_silence(DRAIN_WAIT_UNITS) + ev_receiver(300);
    write("run_command", "info", cmd(0, "I ") + ev_receiver(1));
    write("run_command", "string", cmd(0, "B hi you"));
    write("run_command", "shell", cmd(0, "u dir /w"));
    write("run_command", "shell_fails", cmd(4, "U dir\r"));
    write("run_command", "hobeta_off", cmd(8, "h_0"));
    write("run_command", "erase_on", cmd(8, "E_1"));
    write("run_command", "change_dir", cmd(0, "C \\GAMES"));
    write("run_command", "change_drive", cmd(8, "C_c:\\games"));
    write("run_command", "end", cmd(8, "S_"));
    write("run_command", "catalogue", cmd(0, "D ") + receive_all);
    write("run_command", "out_text", cmd(0, "O *.TXT") + receive_all);
    write("run_command", "out_erase", cmd(2, "O *.$?") + receive_all);
    write("run_command", "out_dir", cmd(0, "o games\\*.*") + receive_all);
    write("run_command", "out_none", cmd(0, "O *.ZZZ"));
    write("run_command", "crowded_catalogue", cmd(0x10, "D ") + ev_silence(DRAIN_WAIT_UNITS) + ev_receiver(600));
    write("run_command", "crowded_out", cmd(0x10, "O *.DAT") + receive_all);
    write("run_command", "zx_drive", cmd(0, "Z 2") + ev_silence(DRAIN_WAIT_UNITS) + ev_code(0x16) + ev_block(1, 1) +
                                          ev_silence(DRAIN_WAIT_UNITS));
}

void load_file() {
    // [options, fault kind, fault count, name length, name..., size (3 bytes), bytes...]
    auto file = [](std::uint8_t options, const std::string& name, std::uint32_t size, const Bytes& head) {
        // The size is stated apart from the bytes given, so a seed can declare a large file and
        // still be small itself. Fault kind 0 means that no file call fails.
        return Bytes{options, 0, 0, static_cast<std::uint8_t>(name.size())} + text(name) +
               Bytes{static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                     static_cast<std::uint8_t>(size >> 16)} +
               head;
    };
    Bytes image = tov::sim::make_image("GAME", 'C', Bytes(300, 0x41));
    Bytes full = tov::sim::make_image("FULL", 'C', Bytes(65280, 0x42));
    write("load_file", "plain", file(0, "README.TXT", 20, text("hello, spectrum\r\n")));
    write("load_file", "image", file(2, "GAME.$C", static_cast<std::uint32_t>(image.size()), image));
    write("load_file", "image_in_dir", file(0, "C:\\GAMES\\GAME.$C", static_cast<std::uint32_t>(image.size()), image));
    write("load_file", "largest_plain", file(0, "BIG.BIN", 65280, {}));
    write("load_file", "plain_too_big", file(0, "BIG.BIN", 65281, {}));
    // 17 header bytes and 65280 of data make 65297; the seed carries just the first 17.
    write("load_file", "largest_image", file(0, "FULL.$C", 65297, Bytes(full.begin(), full.begin() + 17)));
    write("load_file", "too_long", file(0, "FULL.$C", 65298, Bytes(full.begin(), full.begin() + 17)));
    write("load_file", "missing", file(1, "NONE.TXT", 10, {}));
    write("load_file", "short", file(2, "A", 5, text("abcde")));
    write("load_file", "empty", file(0, "EMPTY", 0, {}));
}

void receive_files() {
    // [options, fault kind, fault count, x, n, x] then events. Options: bit 0 HOBETA, bit 1 TEST names taken.
    Bytes on{1, 0, 0, 1, 1, 1};
    Bytes off{0, 0, 0, 1, 1, 1};
    Bytes end = ev_code(0x20);
    write("receive_files", "one_file", on + ev_file("HELLO", 'C', 200, 1) + end);
    write("receive_files", "two_files", Bytes{1, 0, 0, 2, 2, 2} + ev_file("GAME", 'B', 700, 2) +
                                             ev_file("DATA", 'D', 1000, 3) + end);
    write("receive_files", "plain", off + ev_file("TEXT", 'T', 300, 4) + end);
    write("receive_files", "no_sectors", on + ev_file("ZERO", 'C', 0, 5) + end);
    // The header and 255 sectors fill 256 blocks, so the number of the peer's last block wraps to
    // 0.
    write("receive_files", "largest", on + ev_file("BIG", 'C', 65280, 6) + end);
    write("receive_files", "ended_at_once", on + end);
    write("receive_files", "no_header", on + ev_header("BAD", 'C', 10, 1, true));
    write("receive_files", "taken_names", Bytes{3, 0, 0, 1, 1, 1} + ev_file("TEST", 'C', 100, 7) + end);
    // Fault kind 8 limits the disk, and count 1 gives it 256 bytes in all, less than the file
    // needs.
    write("receive_files", "disk_full", Bytes{1, 8, 1, 1, 1, 1} + ev_file("FULL", 'C', 2000, 8) + end);
    // Kind 5 is a write and count 0 its first call. The kinds are plain numbers here, so they must
    // follow the order of FilesFault::Kind.
    write("receive_files", "write_fails", Bytes{0, 5, 0, 1, 1, 1} + ev_file("WRITE", 'C', 300, 9) + end);
    write("receive_files", "close_fails", Bytes{1, 6, 0, 1, 1, 1} + ev_file("CLOSE", 'C', 300, 9) + end);
    // 600 bytes are 3 sectors, which with the 17 header bytes take 4 blocks. Block 2 comes damaged
    // and then sound, and block 1 is repeated out of turn before 3 and 4.
    write("receive_files", "damaged_block", on + ev_header("MIX", 'C', 600, 3) + ev_block(2, 1, 1) + ev_block(2, 1) +
                                                ev_block(1, 1) + ev_block(3, 2) + ev_block(4, 3) + ev_code(0x04) + end);
    // The stall stands before the file because the peer must set it up before it sends: bit 10 * 8
    // = 80, length (8 + 1) * 1,024 = 9,216.
    write("receive_files", "stalled", on + ev_stall(10, 8) + ev_file("SLOW", 'C', 300, 9) + end);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tov-fuzz-seeds DIR\n");
        return 2;
    }
    out_dir = argv[1];
    frame_receiver();
    request_block();
    run_command();
    load_file();
    receive_files();
    return 0;
}
