// The version and status texts, each sent once as a text frame.
#pragma once

namespace tov {

// The answer to the peer's SI: logs "ask version" and sends the version text.
void report_version();

// The answer to the I command: sends the status text.
void report_status();

}  // namespace tov
