// The console log. A log line opens with a line feed and leaves the cursor at
// its end, where a transfer's progress and result go on.
#pragma once

#include "protocol/session.h"

namespace tov {

// "\n" + time of day (HH:MM:SS) + " " + message.
void log_note(ProtocolSession& s, const char* message);

// "\n" + time + " ───────────────── " + message + " ─────────────────────────".
void log_section(ProtocolSession& s, const char* message);

}  // namespace tov
