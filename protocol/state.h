// The protocol's globals as a whole. The protocol keeps no state of its own:
// its reset is the link's, so that each layer's tests start from one call.
#pragma once

namespace tov {

// Puts the link's state back as at program start.
void reset_protocol_state();

}  // namespace tov
