/*
 * Zeroes the five link globals; a value-initialised Frame has length 0 and a zeroed payload.
 */
#include "link/state.h"

#include "link/frame.h"
#include "link/line.h"

namespace tov {

void reset_link_state() {
    start_seen = 0;
    rx_byte = 0;
    start_requests = 0;
    rx_frame = Frame{};
    tx_frame = Frame{};
}

}  // namespace tov
