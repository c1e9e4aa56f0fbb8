// Receiving a batch of files from the peer.
#pragma once

#include <cstdint>

#include "images/session.h"

namespace tov {

// Serves the peer's announcement [ESC, 'd', x, n, x], which stands in s.rx:
// receives file after file until the peer ends the batch or an exchange
// fails, storing each in the current directory and acknowledging it only
// once it is safely on disk. Every failure is reported before it returns.
void receive_files(ImagesSession& s);

// The most files one batch takes. A batch ends when the peer says so; this
// only bounds a peer that never stops, which is then told that the batch is
// over as at every other end: the log line "End receive" and the CAN burst.
inline constexpr std::uint32_t BATCH_FILE_LIMIT = 65535;

// receive_files with another limit, so that tests can reach it.
void receive_files(ImagesSession& s, std::uint32_t file_limit);

}  // namespace tov
