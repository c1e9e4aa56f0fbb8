/*
 * Forwards to the link's reset and adds nothing of its own.
 */
#include "protocol/state.h"

#include "link/state.h"

namespace tov {

void reset_protocol_state() { reset_link_state(); }

}  // namespace tov
