#include "protocol/log.h"

#include "host/text/cp866.h"
#include "host/host.h"

namespace tov {

namespace {
// The time of day as eight characters, 09:05:07.
struct TimeText {
    char text[9];
};

TimeText time_text() {
    host::TimeOfDay t = host::clock().time_of_day();
    auto two = [](char* at, int value) {
        at[0] = static_cast<char>('0' + (value / 10) % 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    TimeText out{};
    two(out.text, t.hours);
    out.text[2] = ':';
    two(out.text + 3, t.minutes);
    out.text[5] = ':';
    two(out.text + 6, t.seconds);
    out.text[8] = 0;
    return out;
}
}  // namespace

void log_note(const char* message) {
    host::print("\n%s %s", time_text().text, message);
}

void log_section(const char* message) {
    host::print("\n%s ───────────────── %s ─────────────────────────"_cp866, time_text().text, message);
}

}  // namespace tov
