#include "protocol/log.h"

#include "host/pure/cp866.h"
#include "host/host.h"

namespace tov {

void log_note(const char* message) {
    host::print("\n%s %s", host::time_text().text, message);
}

void log_section(const char* message) {
    host::print("\n%s ───────────────── %s ─────────────────────────"_cp866, host::time_text().text, message);
}

}  // namespace tov
