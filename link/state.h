// The link's globals as a whole, for runs of the core one after another in
// one process.
#pragma once

namespace tov {

// Puts the line flags (start_seen, rx_byte, start_requests) and both frame
// buffers back as they are at program start.
void reset_link_state();

}  // namespace tov
