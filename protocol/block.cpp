/*
 * Sends and fetches numbered data blocks protected by a CRC. The sender builds the frame around
 * data already lying in tx_frame and leaves resending to send_until_ack. The receiver asks with a
 * code byte, and the outcome of one attempt picks the code for the next: NAK after silence or a
 * damaged frame, ACK after a repeat of an earlier block.
 */
#include "protocol/block.h"

#include "link/frame.h"
#include "protocol/codes.h"
#include "protocol/reply.h"

namespace tov {

std::uint16_t block_crc(const std::uint8_t* payload) { return crc16_xmodem(payload + BLOCK_DATA_OFFSET, BLOCK_DATA); }

std::uint16_t crc16_xmodem(const std::uint8_t* bytes, std::size_t count) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            // A lone byte 0x01 enters as 0x0100 and reaches 0x8000 after seven shifts; the eighth
            // drops the top bit and leaves 0x1021.
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::int16_t send_block(std::uint16_t n) {
    auto number = static_cast<std::uint8_t>(n & 0xFF);
    tx_frame.payload[0] = SOH;
    tx_frame.payload[1] = number;
    tx_frame.payload[2] = static_cast<std::uint8_t>(number ^ 0xFF);
    std::uint16_t crc = block_crc(tx_frame.payload.data());
    tx_frame.payload[BLOCK_CRC_OFFSET] = static_cast<std::uint8_t>(crc >> 8);
    tx_frame.payload[BLOCK_CRC_OFFSET + 1] = static_cast<std::uint8_t>(crc & 0xFF);
    tx_frame.length = BLOCK_FRAME_LENGTH;
    return send_until_ack();
}

namespace {
bool is_sound_block() {
    const auto& p = rx_frame.payload;
    // The length is tested first because a shorter frame leaves bytes of an earlier one behind it
    // in the payload.
    if (rx_frame.length != BLOCK_FRAME_LENGTH || p[0] != SOH) return false;
    if ((p[1] ^ p[2]) != 0xFF) return false;
    return p[BLOCK_CRC_OFFSET] * 256 + p[BLOCK_CRC_OFFSET + 1] == block_crc(p.data());
}
}  // namespace

std::int16_t request_block(std::int16_t n) {
    std::uint8_t code = ACK;
    for (std::int16_t attempt = 1; attempt <= BLOCK_ATTEMPTS; ++attempt) {
        // Block 1 is asked for with 'C' on every attempt, overriding the NAK or ACK chosen below.
        if (n == 1) code = CODE_C;
        send_code(code);
        std::int16_t r = wait_reply(attempt);
        if (r == REPLY_BROKEN) return 1;
        if (r == REPLY_END) {
            abort_with("End receive");
            return 1;
        }
        code = NAK;
        if (r == REPLY_TIMEOUT) continue;
        if (n == EXPECT_EOT && rx_frame.payload[0] == EOT) return 0;
        if (!is_sound_block()) continue;
        std::int16_t number = rx_frame.payload[1];
        if (number == n) return 0;
        // Example: while 5 is expected, a sound block 4 gets ACK and a sound block 6 gets NAK.
        if (number < n) code = ACK;  // a block already accepted, sent again
    }
    abort_with("error");
    return 1;
}

}  // namespace tov
