/*
 * Checks crc16_xmodem against the well-known check value of its algorithm, and block_crc against
 * payloads that show which bytes it counts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "protocol/block.h"

namespace tov {
namespace {

TEST(Crc, StandardCheckValue) {
    const char* check = "123456789";
    EXPECT_EQ(crc16_xmodem(reinterpret_cast<const std::uint8_t*>(check), std::strlen(check)), 0x31C3);
}

TEST(Crc, BlockCoversOnlyTheDataBytes) {
    std::array<std::uint8_t, BLOCK_FRAME_LENGTH> payload{};
    payload[0] = 0xFF;  // outside the data: must not count
    payload[2] = 0xFF;
    payload[BLOCK_CRC_OFFSET] = 0x55;
    // Zero data leaves this CRC at 0, so a counted byte from outside would show.
    EXPECT_EQ(block_crc(payload.data()), 0x0000);
    std::memset(payload.data() + BLOCK_DATA_OFFSET, 0xFF, BLOCK_DATA);
    EXPECT_EQ(block_crc(payload.data()), 0x1AC7);
}

}  // namespace
}  // namespace tov
