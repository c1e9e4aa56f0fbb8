// The version and status texts, each sent once as a text frame.
#pragma once

#include <cstdint>

#include "images/session.h"

namespace tov {

// The pause before each text frame (and before the drive change's command).
inline constexpr std::uint16_t TEXT_PAUSE_MS = 100;

// Pauses TEXT_PAUSE_MS, then sends the first `length` bytes of s.tx's
// payload (at most MAX_PAYLOAD) as one text frame, once; nothing is waited for.
void send_text_frame(ProtocolSession& s, std::uint16_t length);

// The answer to the peer's SI: logs "ask version" and sends the version text.
void report_version(ImagesSession& s);

// The answer to the I command: sends the status text.
void report_status(ImagesSession& s);

}  // namespace tov
