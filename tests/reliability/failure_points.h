// Every failure point of the host's file services: a scripted session (a
// batch of files received, then an O command with ERASE on) run once for
// each call of the file services made to fail, once and from then on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soak.h"

namespace tov::soak {

// The scripted session.
Plan failure_point_plan();

struct FailurePointReport {
    std::uint64_t calls = 0;  // file-service calls of the session without faults
    std::uint64_t runs = 0;   // runs made: two for each call
    std::vector<std::string> failures;  // "call N once: ..." for each run whose checks failed
};

FailurePointReport run_failure_points();

}  // namespace tov::soak
