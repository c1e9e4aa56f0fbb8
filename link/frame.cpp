#include "link/frame.h"

#include "host/host.h"
#include "link/line.h"

namespace tov {

Frame rx_frame{};
Frame tx_frame{};

std::int16_t receive_frame() {
    if (await_start() != 0) return 0;
    if (receive_byte() != 0 || rx_byte != SYNC_1) return 0;
    if (receive_byte() != 0 || rx_byte != SYNC_2) return 0;
    if (receive_byte() != 0) return 0;
    rx_frame.length = rx_byte;
    if (receive_byte() != 0) return 0;
    rx_frame.length = static_cast<std::uint16_t>(rx_frame.length + rx_byte * 256);
    // No frame of the protocol is longer than a block; a longer one is refused
    // before any of its bytes could land outside the payload area.
    if (rx_frame.length > MAX_PAYLOAD) return 0;
    for (std::uint16_t i = 0; i < rx_frame.length; ++i) {
        if (receive_byte() != 0) return 0;
        rx_frame.payload[i] = rx_byte;
    }
    rx_frame.payload[rx_frame.length] = 0;
    return 1;
}

std::int16_t send_frame() {
    // A length past the payload would send bytes from beyond it.
    if (tx_frame.length > MAX_PAYLOAD) host::broken_contract("send_frame with a length above MAX_PAYLOAD");
    if (send_start() != 0) return 1;
    if (send_byte(SYNC_1) != 0) return 1;
    if (send_byte(SYNC_2) != 0) return 1;
    if (send_byte(tx_frame.length & 0xFF) != 0) return 1;
    if (send_byte(tx_frame.length >> 8) != 0) return 1;
    for (std::uint16_t i = 0; i < tx_frame.length; ++i) {
        if (send_byte(tx_frame.payload[i]) != 0) return 1;
    }
    return 0;
}

std::int16_t send_code(std::uint16_t code) {
    tx_frame.payload[0] = static_cast<std::uint8_t>(code);
    tx_frame.length = 1;
    return send_frame();
}

}  // namespace tov
