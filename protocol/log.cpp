/*
 * Prints log lines stamped with the session clock's time.
 */
#include "protocol/log.h"

#include "host/pure/cp866.h"
#include "host/host.h"

namespace tov {

void log_note(ProtocolSession& s, const char* message) {
    host::print(s.console, "\n%s %s", host::time_text(s.clock).text, message);
}

void log_section(ProtocolSession& s, const char* message) {
    // The suffix converts only the format; message is passed on as it is.
    host::print(s.console, "\n%s ───────────────── %s ─────────────────────────"_cp866, host::time_text(s.clock).text,
                message);
}

}  // namespace tov
