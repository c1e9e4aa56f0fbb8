// The end of a batch that the PC sends.
#pragma once

#include <cstdint>

#include "protocol/session.h"

namespace tov {

// Waits for the peer's 'C' for a further file, answers it with three blanks
// 50 ms apart and logs "end transmit". True, or false when no 'C' came (reported).
bool end_batch(ProtocolSession& s);

}  // namespace tov
