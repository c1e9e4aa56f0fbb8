/*
 * Builds one fixed session and replays it with a single fault moved along its file-service calls.
 * A run without faults first gives the number of calls; then each call fails in two runs, once
 * alone and once with all later calls. Broken checks are gathered, not thrown, so one bad run does
 * not stop the rest.
 */
#include "failure_points.h"

#include "sim/zx_exchanges.h"

namespace tov::soak {

namespace {
// The i >> 8 term makes each 256-byte stretch differ from the one before: byte 0 is seed, byte 256
// is seed + 1. Without it the pattern would repeat every 256 bytes, and exchanged blocks would go
// unnoticed.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}
}  // namespace

Plan failure_point_plan() {
    Plan plan;
    plan.seed = 7;
    plan.hobeta = true;
    plan.erase = true;
    plan.pc_files = {
        PcFile{"ONE.TXT", pattern(600, 1)},
        PcFile{"TWO.$C", sim::make_image("TWO", 'C', pattern(300, 2))},
        // The name that the Spectrum's GAME is first tried under.
        PcFile{"GAME____.$C", sim::make_image("OLDGAME", 'C', pattern(100, 3))},
        // Too large for a made header: the listing looks at its first bytes and passes it over.
        PcFile{"BIG.BIN", pattern(65290, 4)},
    };
    plan.spectrum_files = {
        sim::make_image("GAME", 'C', pattern(700, 5)),
        sim::make_image("HELLO", 'B', pattern(40, 6)),
        sim::make_image("EMPTY", 'D', {}),
    };
    plan.steps = {
        Step{Action::send_files, {0, 1, 2}, {}, false},
        Step{Action::fetch, {}, "*.*", false},
    };
    return plan;
}

FailurePointReport run_failure_points() {
    FailurePointReport report;
    const Plan base = failure_point_plan();
    report.calls = file_calls(base).size();
    // Calls count from 1, as fail_call = 0 means no fault.
    for (std::uint64_t n = 1; n <= report.calls; ++n) {
        for (bool persistent : {false, true}) {
            Plan plan = base;
            plan.faults.fail_call = n;
            plan.faults.fail_persistent = persistent;
            RunResult r = run_plan(plan);
            ++report.runs;
            for (const std::string& f : r.failures) {
                report.failures.push_back("call " + std::to_string(n) + (persistent ? " on" : " once") + ": " + f);
            }
        }
    }
    return report;
}

}  // namespace tov::soak
