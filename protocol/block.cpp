/*
 * Moves numbered blocks in both directions, one block per exchange. Sending completes the frame
 * around data already in s.tx and leaves the repeats to send_until_ack. Receiving sends a code,
 * checks what arrives in s.rx and lets that result choose the next code. Both directions use the
 * same CRC.
 */
#include "protocol/block.h"

#include "link/frame.h"
#include "host/host.h"
#include "protocol/codes.h"
#include "protocol/reply.h"

namespace tov {

std::uint16_t block_crc(const std::uint8_t* payload) { return crc16_xmodem(payload + BLOCK_DATA_OFFSET, BLOCK_DATA); }

// Each byte enters at the top of the register and is shifted out bit by bit: a lone 0x01 gives
// 0x0100, seven shifts make 0x8000, and the eighth folds in the polynomial, leaving 0x1021.
std::uint16_t crc16_xmodem(const std::uint8_t* bytes, std::size_t count) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

bool send_block(ProtocolSession& s, std::uint16_t n) {
    if (n < 1 || n > 256) host::broken_contract("send_block with a block number outside 1..256");
    // Block 256 travels as 0, with complement 0xFF.
    auto number = static_cast<std::uint8_t>(n & 0xFF);
    s.tx.payload[0] = SOH;
    s.tx.payload[1] = number;
    s.tx.payload[2] = static_cast<std::uint8_t>(number ^ 0xFF);
    std::uint16_t crc = block_crc(s.tx.payload.data());
    s.tx.payload[BLOCK_CRC_OFFSET] = static_cast<std::uint8_t>(crc >> 8);
    s.tx.payload[BLOCK_CRC_OFFSET + 1] = static_cast<std::uint8_t>(crc & 0xFF);
    s.tx.length = BLOCK_FRAME_LENGTH;
    return send_until_ack(s);
}

namespace {
bool is_sound_block(const Frame& rx) {
    const auto& p = rx.payload;
    if (rx.length != BLOCK_FRAME_LENGTH || p[0] != SOH) return false;
    if ((p[1] ^ p[2]) != 0xFF) return false;
    return p[BLOCK_CRC_OFFSET] * 256 + p[BLOCK_CRC_OFFSET + 1] == block_crc(p.data());
}
}  // namespace

bool request_block(ProtocolSession& s, std::int16_t n) {
    if (n < EXPECT_EOT || n > 255) host::broken_contract("request_block with a block number outside 0..255");
    std::uint8_t code = ACK;
    for (std::int16_t attempt = 1; attempt <= BLOCK_ATTEMPTS; ++attempt) {
        // Block 1 is asked for with C on every attempt, overriding the NAK or ACK chosen below.
        if (n == 1) code = CODE_C;
        send_code(s, code);
        Reply r = wait_reply(s, attempt);
        if (r == Reply::broken) return false;
        if (r == Reply::end) {
            abort_with(s, "End receive");
            return false;
        }
        code = NAK;
        if (r == Reply::timeout) continue;
        if (n == EXPECT_EOT && s.rx.payload[0] == EOT) return true;
        if (!is_sound_block(s.rx)) continue;
        std::int16_t number = s.rx.payload[1];
        if (number == n) return true;
        // With n = 5, a repeated 4 gets ACK, while a 7 keeps the NAK.
        if (number < n) code = ACK;  // a block already accepted, sent again
    }
    abort_with(s, "error");
    return false;
}

}  // namespace tov
