// Receiving a batch of files from the peer.
#pragma once

#include <cstdint>

namespace tov {

// Serves the peer's announcement [ESC, 'd', x, n, x], which stands in rx_frame:
// receives file after file until the peer ends the batch or an exchange
// fails, storing each in the current directory and acknowledging it only
// once it is safely on disk. Every failure is reported before it returns.
void receive_files();

// The character that may stand in a DOS file name for one character of a
// Spectrum file name: the code itself, or '_' for the codes DOS forbids.
std::uint8_t dos_name_char(std::uint8_t code);

}  // namespace tov
