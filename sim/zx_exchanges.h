// The Spectrum's side of the exchanges, for peer scripts: file images and
// blocks built the way the Spectrum builds them, sending a batch of files to
// the PC, asking for files and receiving the batch the PC sends, and the
// remote commands. Written from the peer's side on its own, so that a fault
// in the PC's code is not copied here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/cable.h"

namespace tov::sim {

inline constexpr std::uint8_t P_SOH = 0x01, P_EOT = 0x04, P_ACK = 0x06, P_SI = 0x0F, P_NAK = 0x15, P_SYN = 0x16,
                              P_ETB = 0x17, P_CAN = 0x18, P_ESC = 0x1B, P_BLANK = 0x20, P_C = 0x43;

// Port operations that one wait of a Spectrum script may last: long enough
// for the PC's slowest wait (draining the line before a command frame).
inline constexpr std::uint64_t SPECTRUM_WAIT = 6'000'000;
// Waits in a row that bring no frame at all before an exchange is given up:
// the PC answers every code it takes, so silence this long means it has left
// the exchange (and is back in its main loop, or gone).
inline constexpr int SILENT_WAITS = 3;

// A Hobeta image: the 17-byte header (name blank-filled to 8, type, start,
// length = data size, zero, sectors, checksum) and the data padded to whole sectors.
Bytes make_image(const std::string& name, char type, const Bytes& data, std::uint16_t start = 0);
// The header checksum of 15 header bytes.
std::uint16_t header_checksum(const std::uint8_t* header);
// CRC-16/XMODEM.
std::uint16_t crc16(const std::uint8_t* data, std::size_t count);
// The block frame [SOH, n, ~n, 256 data bytes, CRC high, CRC low].
Bytes block_frame(std::uint8_t number, const std::uint8_t* data256);

struct SendOutcome {
    int stored = 0;         // files whose EOT the PC acknowledged with three ACKs
    bool ended = false;     // the batch was ended with the blank
    std::string failure;    // what went wrong, empty when nothing did
    Bytes broken_by;        // the PC's frame that broke the batch off, if one did
};

struct SendOptions {
    std::uint8_t announced = 0xFF;  // the count shown by the PC; 0xFF: the number of images
    bool end_batch = true;          // answer the PC's last 'C' with a blank
    // Called with the count at once when a file's three ACKs came, so that a
    // batch that never returns (the PC killed, the cable closed) still tells.
    std::function<void(int)> stored;
};

// Announces a batch and sends each image (header, sectors and the final
// block, as the Spectrum sends them: block k carries image bytes from
// (k - 1) * 256, blocks 1 to S + 1, then EOT).
SendOutcome send_files(Peer& peer, const std::vector<Bytes>& images, SendOptions options = {});

// Sends a remote command frame [NAK, letter, blank, parameter].
bool remote_command(Peer& peer, char letter, const std::string& parameter);

struct FetchOutcome {
    int announced = -1;            // n of the PC's [ESC, 'd', n, n, 0]; -1 when none came
    std::vector<Bytes> images;     // each image as received: header and S sectors
    std::vector<Bytes> final_blocks;  // the data of each file's final block
    bool ended = false;            // the three blanks came
    std::string failure;
};

// Receives the batch that the PC sends (after an O or D command): accepts
// the announcement with SYN, asks for each file with 'C', acknowledges good
// blocks and asks again with NAK for damaged ones, acknowledges EOT, and
// asks once more for the three blanks.
// `taken`, when given, gets each image at once when the Spectrum has
// acknowledged its EOT, as a Spectrum writes a file to its disk then, so that
// a batch cut short keeps the files that came whole.
FetchOutcome receive_batch(Peer& peer, std::uint64_t wait = SPECTRUM_WAIT,
                           const std::function<void(const Bytes&)>& taken = {});
// The same from an announcement already received.
FetchOutcome receive_announced_batch(Peer& peer, const Bytes& announcement, std::uint64_t wait,
                                     const std::function<void(const Bytes&)>& taken = {});
// Whether a frame is the PC's announcement of a batch, [ESC, 'd', n, n, 0].
bool is_announcement(const Bytes& frame);

// The text frame that answers SI or the I, U and B commands.
std::optional<std::string> receive_text(Peer& peer, std::uint64_t wait = SPECTRUM_WAIT);

// CP866 text to UTF-8, for messages and assertions.
std::string utf8(const std::string& cp866);

}  // namespace tov::sim
