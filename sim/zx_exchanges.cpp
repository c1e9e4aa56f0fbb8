/*
 * Plays the Spectrum's side of the exchanges with the PC: sending and receiving batches of files,
 * issuing remote commands and taking text answers. A file travels as an image, a 17-byte header
 * followed by whole sectors, cut into numbered 256-byte blocks with a CRC each. Both directions
 * are stop-and-wait: a block is repeated until its ACK, and the receiver's codes set the pace.
 * Failures come back in the outcome structures together with what had succeeded before them.
 */
#include "sim/zx_exchanges.h"

#include <algorithm>

#include "host/pure/cp866.h"

namespace tov::sim {

namespace {
constexpr std::size_t SECTOR = 256;
constexpr std::size_t HEADER = 17;
constexpr int BLOCK_TRIES = 40;    // how often one block is offered before the peer gives up
constexpr int REPLY_FRAMES = 64;   // frames looked at while waiting for one reply

// Silence (no frame) and a longer frame that merely starts with the code both give false.
bool is_code(const std::optional<Bytes>& f, std::uint8_t code) { return f && f->size() == 1 && (*f)[0] == code; }

// The data of block k (1-based) of an image, as the Spectrum sends it.
Bytes block_data(const Bytes& image, std::size_t k) {
    // The zero fill matters for the last block: a 273-byte image has 17 bytes left at offset 256,
    // and the other 239 bytes of block 2 stay 0.
    Bytes data(SECTOR, 0);
    std::size_t from = (k - 1) * SECTOR;
    for (std::size_t i = 0; i < SECTOR && from + i < image.size(); ++i) data[i] = image[from + i];
    return data;
}
}  // namespace

// Reads bytes 0 to 14 only, so the checksum's own two bytes stay out of it. The index is added in
// as well: fifteen zero bytes give 0+1+...+14 = 105. The low 16 bits are kept.
std::uint16_t header_checksum(const std::uint8_t* header) {
    unsigned sum = 0;
    for (unsigned i = 0; i < 15; ++i) sum += header[i] * 257u + i;
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t count) {
    unsigned crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= static_cast<unsigned>(data[i]) << 8;
        // The test looks at bit 15 alone, so bits shifted above it do no harm until the mask after
        // the eighth step drops them.
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        crc &= 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

// Sectors are rounded up: 300 bytes take 2, for an image of 17 + 512 = 529 bytes. The sector count
// has one byte, so data of up to 65,280 bytes (255 sectors) fits. A name is cut or blank-padded to
// 8 characters.
Bytes make_image(const std::string& name, char type, const Bytes& data, std::uint16_t start) {
    std::size_t sectors = (data.size() + SECTOR - 1) / SECTOR;
    Bytes image(HEADER + sectors * SECTOR, 0);
    for (std::size_t i = 0; i < 8; ++i) image[i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : ' ';
    image[8] = static_cast<std::uint8_t>(type);
    image[9] = static_cast<std::uint8_t>(start);
    image[10] = static_cast<std::uint8_t>(start >> 8);
    image[11] = static_cast<std::uint8_t>(data.size());
    image[12] = static_cast<std::uint8_t>(data.size() >> 8);
    image[13] = 0;
    image[14] = static_cast<std::uint8_t>(sectors);
    // Must follow the filling of bytes 0 to 14, which it sums. It is stored low byte first, unlike
    // the CRC of a block.
    std::uint16_t sum = header_checksum(image.data());
    image[15] = static_cast<std::uint8_t>(sum);
    image[16] = static_cast<std::uint8_t>(sum >> 8);
    std::copy(data.begin(), data.end(), image.begin() + HEADER);
    return image;
}

// 3 + 256 + 2 = 261 bytes, the length the receiver insists on. The CRC covers the data alone; the
// number is guarded by its complement, as 01 FE for block 1.
Bytes block_frame(std::uint8_t number, const std::uint8_t* data256) {
    Bytes f;
    f.reserve(261);
    f.push_back(P_SOH);
    f.push_back(number);
    f.push_back(static_cast<std::uint8_t>(number ^ 0xFF));
    f.insert(f.end(), data256, data256 + SECTOR);
    std::uint16_t crc = crc16(data256, SECTOR);
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
}

// True means only that the PC took the frame; whatever answers it is left for the caller to
// receive.
bool remote_command(Peer& peer, char letter, const std::string& parameter) {
    Bytes f(3 + parameter.size());
    f[0] = P_NAK;
    f[1] = static_cast<std::uint8_t>(letter);
    f[2] = P_BLANK;
    std::copy(parameter.begin(), parameter.end(), f.begin() + 3);
    return peer.send(f, SPECTRUM_WAIT);
}

namespace {

// The PC accepts with SYN codes and then asks for the next file with 'C'.
bool await_c(Peer& peer) {
    for (int i = 0; i < REPLY_FRAMES; ++i) {
        auto f = peer.receive(SPECTRUM_WAIT);
        if (!f) return false;
        if (is_code(f, P_C)) return true;
        if (is_code(f, P_SYN)) continue;
        return false;
    }
    return false;
}

// One file of a batch, after the PC's 'C': its blocks and the EOT, until
// the PC's three ACKs. False, with out.failure said, when the batch is over.
bool send_one_file(Peer& peer, const Bytes& image, const SendOptions& options, SendOutcome& out) {
    std::size_t sectors = image.size() > 14 ? image[14] : 0;
    // The header pushes the data 17 bytes past a block boundary, hence one block more than
    // sectors: 2 sectors make 529 bytes, sent as 256 + 256 + 17.
    std::size_t blocks = sectors + 1;
    std::size_t k = 1;
    int tries = 0;
    bool eot_sent = false;
    int acks_after_eot = 0;
    int silent = 0;
    // The limit is one budget for the whole file: 3 blocks allow 40 * 5 = 200 offers, however they
    // are spread.
    while (tries++ < BLOCK_TRIES * static_cast<int>(blocks + 2)) {
        if (!eot_sent && k <= blocks) {
            Bytes data = block_data(image, k);
            // The result of the send is not looked at: a frame that was not taken shows as a
            // missing reply and is offered again. Block 256 goes out as number 0.
            peer.send(block_frame(static_cast<std::uint8_t>(k), data.data()), SPECTRUM_WAIT);
        } else {
            peer.send(Bytes{P_EOT}, SPECTRUM_WAIT);
            eot_sent = true;
        }
        // Replies: ACK moves on, NAK (or 'C' for block 1) asks again.
        auto reply = peer.receive(SPECTRUM_WAIT);
        if (!reply) {
            if (++silent == SILENT_WAITS) break;
            continue;  // nothing: offer the same again
        }
        silent = 0;
        if (is_code(reply, P_ACK)) {
            if (!eot_sent) {
                ++k;
                continue;
            }
            // The PC acknowledges a stored file with three ACKs.
            for (++acks_after_eot; acks_after_eot < 3; ++acks_after_eot) {
                if (!is_code(peer.receive(SPECTRUM_WAIT), P_ACK)) break;
            }
            if (acks_after_eot == 3) {
                ++out.stored;
                if (options.stored) options.stored(out.stored);
            }
            break;
        }
        // k is unchanged, so the next round repeats the same block, or the EOT once that has been
        // sent.
        if (is_code(reply, P_NAK) || is_code(reply, P_C)) continue;
        out.failure = "the PC broke off with [" + hex(*reply) + "]";
        // Kept raw so that a caller can tell a refusal, a lone CAN, from other ends; do_send
        // relies on it.
        out.broken_by = *reply;
        return false;
    }
    if (acks_after_eot == 3) return true;
    out.failure = "file " + std::to_string(out.stored + 1) + " was not acknowledged";
    return false;
}

}  // namespace

SendOutcome send_files(Peer& peer, const std::vector<Bytes>& images, SendOptions options) {
    SendOutcome out;
    // 0xFF stands for the real number of images; another value is announced as given, even if it
    // differs from what follows.
    std::uint8_t n = options.announced == 0xFF ? static_cast<std::uint8_t>(images.size()) : options.announced;
    if (!peer.send(Bytes{P_ESC, 'd', n, n, n}, SPECTRUM_WAIT)) {
        out.failure = "the PC did not take the announcement";
        return out;
    }
    for (const Bytes& image : images) {
        if (!await_c(peer)) {
            out.failure = "no 'C' for file " + std::to_string(out.stored + 1);
            return out;
        }
        if (!send_one_file(peer, image, options, out)) return out;
    }
    // Stopping here leaves both `failure` and `ended` unset by this function.
    if (!options.end_batch) return out;
    if (!await_c(peer)) {
        out.failure = "no 'C' after the last file";
        return out;
    }
    peer.send_code(P_BLANK, SPECTRUM_WAIT);
    // The PC closes its side with the CAN burst; take it off the line.
    for (int i = 0; i < 10 && is_code(peer.receive(200'000), P_CAN); ++i) {
    }
    out.ended = true;
    return out;
}

bool is_announcement(const Bytes& frame) { return frame.size() == 5 && frame[0] == P_ESC && frame[1] == 'd'; }

// Skips up to 64 other frames while looking for the announcement. Without one, `announced` is not
// set here, and do_batch takes a negative value there as no batch.
FetchOutcome receive_batch(Peer& peer, std::uint64_t wait, const std::function<void(const Bytes&)>& taken) {
    std::optional<Bytes> f;
    for (int i = 0; i < REPLY_FRAMES; ++i) {
        f = peer.receive(wait);
        if (!f) break;
        if (is_announcement(*f)) return receive_announced_batch(peer, *f, wait, taken);
    }
    FetchOutcome out;
    out.failure = "no announcement";
    return out;
}

// The caller must have checked the frame with is_announcement, since byte 2 is read without a size
// test. A count of 0 goes straight to the closing 'C'.
FetchOutcome receive_announced_batch(Peer& peer, const Bytes& announcement, std::uint64_t wait,
                                     const std::function<void(const Bytes&)>& taken) {
    FetchOutcome out;
    out.announced = announcement[2];
    peer.send_code(P_SYN, wait);
    for (int file = 0; file < out.announced; ++file) {
        Bytes image;
        std::size_t expected_blocks = 0;  // known once block 1 is in
        std::size_t k = 1;
        // The code that opens the next round: 'C' calls for block 1, NAK for a repeat, and ACK
        // both confirms a block and calls for the one after it.
        std::uint8_t ask = P_C;
        bool done = false;
        int silent = 0;
        for (int tries = 0; tries < BLOCK_TRIES * 300 && !done && silent < SILENT_WAITS; ++tries) {
            peer.send_code(ask, wait);
            auto reply = peer.receive(wait);
            if (!reply) {
                ++silent;
                ask = k == 1 ? P_C : P_NAK;
                continue;
            }
            silent = 0;
            const Bytes& r = *reply;
            // EOT counts only after the last block; an earlier one falls through to the bad-frame
            // case and is answered by asking again.
            if (expected_blocks != 0 && k > expected_blocks && r.size() >= 1 && r[0] == P_EOT) {
                peer.send_code(P_ACK, wait);
                done = true;
                break;
            }
            // The size test must come first, as it guards the indexing up to r[260].
            bool good = r.size() == 261 && r[0] == P_SOH && (r[1] ^ r[2]) == 0xFF &&
                        crc16(r.data() + 3, SECTOR) == static_cast<std::uint16_t>(r[259] << 8 | r[260]);
            if (r.size() == 1 && (r[0] == P_CAN || r[0] == P_BLANK)) {
                out.failure = "the PC broke off";
                return out;
            }
            // Confirmed again but not stored, or the image would hold the block twice: with k at
            // 3, a second block 2 only gets another ACK.
            if (good && k > 1 && r[1] == static_cast<std::uint8_t>(k - 1)) {
                ask = P_ACK;  // our ACK was lost: the PC sent the last block again
                continue;
            }
            if (!good || r[1] != static_cast<std::uint8_t>(k)) {
                ask = k == 1 ? P_C : P_NAK;
                continue;
            }
            // Byte 14 of the header, behind the frame's 3 leading bytes, is the sector count.
            if (k == 1) expected_blocks = static_cast<std::size_t>(r[3 + 14]) + 1;
            if (k < expected_blocks) {
                image.insert(image.end(), r.begin() + 3, r.begin() + 3 + SECTOR);
            } else {
                // Only 17 bytes of the last block belong to the image; the whole block is kept
                // apart in final_blocks, padding included.
                image.insert(image.end(), r.begin() + 3, r.begin() + 3 + HEADER);
                out.final_blocks.emplace_back(r.begin() + 3, r.begin() + 3 + SECTOR);
            }
            ++k;
            ask = P_ACK;
        }
        if (!done) {
            out.failure = "file " + std::to_string(file + 1) + " did not arrive";
            return out;
        }
        out.images.push_back(image);
        // Called as each file completes, so the caller can store it even if the batch fails later.
        if (taken) taken(out.images.back());
    }
    peer.send_code(P_C, wait);
    int blanks = 0;
    for (; blanks < 3; ++blanks) {
        if (!is_code(peer.receive(wait), P_BLANK)) break;
    }
    out.ended = blanks == 3;
    if (!out.ended) out.failure = "the batch did not end with three blanks";
    return out;
}

std::optional<std::string> receive_text(Peer& peer, std::uint64_t wait) {
    auto f = peer.receive(wait);
    if (!f) return std::nullopt;
    return std::string(f->begin(), f->end());
}

// A CP866 character needs at most 3 bytes in UTF-8 (box drawing does, Cyrillic takes 2), and the
// extra byte keeps the buffer non-empty for empty input.
std::string utf8(const std::string& cp866) {
    std::string out(cp866.size() * 3 + 1, '\0');
    std::size_t n = host::cp866_to_utf8(cp866.data(), cp866.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

}  // namespace tov::sim
