// The link's globals as a whole, for runs of the core one after another in
// one process.
#pragma once

namespace tov {

// Puts every global of the link (those of line.h and frame.h) back as it is
// at program start.
void reset_link_state();

}  // namespace tov
