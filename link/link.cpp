/*
 * Sends the low 8 bits of a code as a one-byte frame.
 */
#include "link/link.h"

namespace tov {

bool send_code(Link& link, Frame& frame, std::uint16_t code) {
    frame.payload[0] = static_cast<std::uint8_t>(code);
    frame.length = 1;
    return link.send_frame(frame);
}

}  // namespace tov
