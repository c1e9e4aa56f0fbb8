// The console log. A log line opens with a line feed and leaves the cursor at
// its end, where a transfer's progress and result go on.
#pragma once

namespace tov {

// "\n" + time of day (HH:MM:SS) + " " + message.
void log_note(const char* message);

// "\n" + time + " ───────────────── " + message + " ─────────────────────────".
void log_section(const char* message);

}  // namespace tov
