// Sending the file image in the transfer buffer.
#pragma once

#include <cstdint>

#include "images/session.h"

namespace tov {

// Call with: the path to show on the console (may be empty: no DOS name is
// shown). Waits for the peer's 'C', sends blocks 1 to S + 1 and EOT, and
// shows the file's line with its block counter, time and speed.
// True when the peer acknowledged the EOT, false on failure (reported).
bool send_image(ImagesSession& s, const char* path);

// The speed shown for a transfer: the sectors' bytes per second, or the
// bytes themselves when no whole second passed.
std::int32_t transfer_speed(std::uint8_t sectors, std::int32_t elapsed);

// Ends a transfer's console line with " ok. %2ld сек CPS=%i".
void show_speed(ProtocolSession& s, std::uint8_t sectors, std::int32_t started);

// Three backspaces, over the block counter.
void backspace_counter(ProtocolSession& s);

}  // namespace tov
