#include "link/frame.h"

#include "host/host.h"
#include "link/line.h"

namespace tov {

bool receive_frame(Line& line, Frame& frame) { return await_start(line) && receive_started_frame(line, frame); }

bool receive_started_frame(Line& line, Frame& frame) {
    if (!receive_byte(line) || line.rx_byte != SYNC_1) return false;
    if (!receive_byte(line) || line.rx_byte != SYNC_2) return false;
    if (!receive_byte(line)) return false;
    frame.length = line.rx_byte;
    if (!receive_byte(line)) return false;
    frame.length = static_cast<std::uint16_t>(frame.length + line.rx_byte * 256);
    // No frame of the protocol is longer than a block; a longer one is refused
    // before any of its bytes could land outside the payload area.
    if (frame.length > MAX_PAYLOAD) return false;
    for (std::uint16_t i = 0; i < frame.length; ++i) {
        if (!receive_byte(line)) return false;
        frame.payload[i] = line.rx_byte;
    }
    frame.payload[frame.length] = 0;
    return true;
}

bool send_frame(Line& line, const Frame& frame) {
    // A length past the payload would send bytes from beyond it.
    if (frame.length > MAX_PAYLOAD) host::broken_contract("send_frame with a length above MAX_PAYLOAD");
    if (!send_start(line)) return false;
    if (!send_byte(line, SYNC_1)) return false;
    if (!send_byte(line, SYNC_2)) return false;
    if (!send_byte(line, frame.length & 0xFF)) return false;
    if (!send_byte(line, frame.length >> 8)) return false;
    for (std::uint16_t i = 0; i < frame.length; ++i) {
        if (!send_byte(line, frame.payload[i])) return false;
    }
    return true;
}

}  // namespace tov
