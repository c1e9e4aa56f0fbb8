// The line test's watch on a bridge port in the test's own process, on a
// counted clock (its pauses cost nothing), ended after a given number of
// reads of the lines, as a key would end it there.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/base/end.h"
#include "host/ports/bridge_port.h"
#include "host/process/line_test.h"
#include "sim/doubles/doubles.h"

namespace tov::bridgetest {

struct WatchEnd {
    int reads = 0;
    int end_at = 0;  // the read after which the watch ends (0: only a signal ends it)
};

inline bool watch_ends(void* context) {
    auto& end = *static_cast<WatchEnd*>(context);
    return host::end_signal_arrived() || ++end.reads == end.end_at;
}

// Runs the watch until read `end_at` (or a signal); what it wrote, or, with
// `out_fd`, "" and the report written there.
inline std::string watch(host::BridgePort& port, int end_at, int out_fd = -1) {
    sim::SimClock clock;
    WatchEnd end{0, end_at};
    std::FILE* file = out_fd < 0 ? std::tmpfile() : nullptr;
    host::run_line_watch(port, clock, port.line_names(), file != nullptr ? ::fileno(file) : out_fd, false, watch_ends, &end);
    if (file == nullptr) return "";
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// The report's first line for the bridge's pins.
inline const char* const BRIDGE_WATCH_HEADER =
    "Watching the inputs, peer data (pin D4) and peer clock (pin D5); the outputs, PC data (pin D6) and PC clock "
    "(pin D7), change one at a time every second. The space bar or a signal ends the watch.\n";

}  // namespace tov::bridgetest
