// The end of a batch that the PC sends.
#pragma once

#include <cstdint>

namespace tov {

// Waits for the peer's 'C' for a further file, answers it with three blanks
// 50 ms apart and logs "end transmit". Returns 0, or 1 when no 'C' came (reported).
std::int16_t end_batch();

}  // namespace tov
