// One run of a plan: tov's main program against the soak's Spectrum
// (soak_zx.h) on the simulated cable, on watched host services
// (soak_watched.h), and the checks after it (soak_checker.h).
//
// The checks look at the disk while tov stands still (the peer script runs
// only in its turns), so each one sees exactly what tov has done so far.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "host/drives/files.h"
#include "link/line_link.h"
#include "server/program.h"
#include "server/session.h"
#include "sim/doubles/doubles.h"
#include "sim/doubles/faulty_files.h"
#include "sim/zx_exchanges.h"
#include "soak.h"
#include "soak_checker.h"
#include "soak_zx.h"
#include "soak_watched.h"
#include "support/temp_tree.h"

namespace tov::soak {

namespace {

// What one run leaves behind: run_plan() hands on only the result, file_calls() only the list of
// calls.
struct Outcome {
    RunResult result;
    std::vector<std::string> file_calls;
};

// Builds the host in layers, lets tov serve the scripted peer to its end, then judges the run.
// Locals die in reverse order, so scratch, declared first, outlives all that works on its
// directory.
Outcome run(const Plan& plan, const RunOptions& options) {
    const test::TempTree scratch("tov-soak");
    Shared shared(plan, options);
    shared.dir = scratch.root();
    // Written straight to the disk, past WatchedFiles, so these files do not count as tov's
    // creates; the model starts out equal to the disk.
    for (const PcFile& f : plan.pc_files) {
        std::ofstream out(shared.dir / f.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.content.data()), static_cast<std::streamsize>(f.content.size()));
        shared.model[f.name] = f.content;
    }

    sim::CheckedSteps steps;
    host::ConsoleNoteLog notes;  // opened on the console below, as tov's start does
    host::LinuxFiles files(steps, notes);
    files.map_drive('C', scratch.root());
    files.start_in(scratch.root());
    files.set_sync_on_close(false);
    sim::FaultyFiles faulty(files, steps);
    const FaultMix& m = plan.faults;
    // 0 is a real limit, a disk with no room left; a negative value means no limit.
    if (m.disk_room >= 0) faulty.set_disk_room(static_cast<std::uint64_t>(m.disk_room));
    if (m.refuse_create != 0) faulty.fail_call(sim::FileCall::create_new, m.refuse_create);
    if (m.fail_call != 0) faulty.fail_call(m.fail_call, m.fail_persistent);
    // tov's calls pass through watched, then faulty, then files. A create that faulty refuses
    // therefore comes back without a handle and is not noted as created.
    WatchedFiles watched(faulty, shared);
    shared.faulty = &faulty;

    sim::Trace trace;
    trace.set_capacity(0);
    sim::Cable cable(trace, sim::CableOptions{plan.step_reads, 50'000});
    if (m.noise) cable.set_noise(plan.seed ^ 0x0DD5'0B17'5000'0001ull);
    shared.cable = &cable;
    sim::SimClock clock(trace);
    sim::SimConsole console;
    NoShell shell;
    // The noise, the port and the peer each mix the plan's seed with a different constant: a seed
    // replays the same run, yet the three do not start from the same number.
    WatchedPort port(cable, m, plan.seed ^ 0xF4EE'2E00'0000'0001ull);
    notes.open(console, clock);
    LineLink link(port, clock);
    // 64 KiB and more: off the stack of a soak's worker.
    auto session = std::make_unique<Session>(link, host::Services{port, clock, console, watched, shell});
    shared.session = session.get();

    cable.run([&](sim::Peer& peer) { play_spectrum(peer, shared); });
    // Presses one space, at the first key test after the peer's script has ended; until then no
    // key disturbs the session. If tov still runs on, WatchedPort throws Hung.
    console.on_key_test([&cable, pressed = false](sim::SimConsole& c) mutable {
        if (!pressed && !cable.script_running()) {
            c.press(' ');
            pressed = true;
        }
    });
    std::vector<std::string> args{"tov"};
    if (!plan.hobeta) args.emplace_back("H_0");
    if (plan.erase) args.emplace_back("E_1");
    std::vector<char*> argv;
    // Taken only once args is complete: a later emplace_back could move the strings and leave
    // these pointers dangling.
    for (auto& a : args) argv.push_back(a.data());
    bool hung = false;
    try {
        run_program(*session, static_cast<int>(argv.size()), argv.data());
    } catch (const Hung&) {
        hung = true;
    }
    // Read before close(), so that it tells how things stood when tov ended.
    const bool peer_left_waiting = cable.script_running();
    cable.close();
    Figures& fig = shared.fig;
    // A run stopped at RUN_LIMIT may be hung with its peer still at work; the else keeps that from
    // counting twice here.
    if (hung) {
        ++fig.hangs;
        shared.fail("tov ran on past every limit");
    } else if (peer_left_waiting) {
        ++fig.hangs;
        shared.fail("tov ended while the peer was still at work");
    }
    if (!cable.script_error().empty()) shared.fail("the peer script failed: " + cable.script_error());
    shared.final_check();

    // With fail_call set, each failed call counts as a file fault, writes and creates too.
    // Otherwise a failed write counts as a full disk and a failed create as a refused one; other
    // failures are not counted.
    for (const sim::FileCallRecord& r : faulty.record()) {
        if (!r.failed) continue;
        if (m.fail_call != 0) {
            ++fig.file_faults;
        } else if (r.call == sim::FileCall::write) {
            ++fig.disk_full;
        } else if (r.call == sim::FileCall::create_new) {
            ++fig.refused_creates;
        }
    }
    fig.noisy_reads = cable.faults().noisy_reads;
    fig.stuck_lines = cable.faults().stalls;
    fig.seeds = 1;

    Outcome out;
    for (const sim::FileCallRecord& r : faulty.record()) out.file_calls.emplace_back(sim::file_call_name(r.call));
    // Copied only after final_check(), so that failures found there are in the result too.
    out.result.figures = fig;
    out.result.failures = shared.failures;
    if (options.log) out.result.log = shared.log + "---- tov's console\n" + sim::utf8(console.output()) + "\n";
    return out;
}
}  // namespace

RunResult run_plan(const Plan& plan, const RunOptions& options) { return run(plan, options).result; }

// Replays the plan without its faults and lists the calls tov made, in order. Failures of this run
// are dropped, not reported.
std::vector<std::string> file_calls(const Plan& plan) {
    Plan clean = plan;
    clean.faults = FaultMix{};
    return run(clean, RunOptions{}).file_calls;
}

// Counters add up through the list in TOV_SOAK_SUMS; a counter missing there stays out of the
// totals. The longest answer is a maximum instead: runs of 3 and 5 give 5, not 8.
void add(Figures& total, const Figures& run) {
#define TOV_ADD(field) total.field += run.field;
    TOV_SOAK_SUMS(TOV_ADD)
#undef TOV_ADD
    total.max_answer_ops = std::max(total.max_answer_ops, run.max_answer_ops);
}

std::string figures_line(const Figures& f) {
    // send() flips both ends of a burst and each bit between by a coin toss. At 17 bits, a 16-bit
    // CRC misses just the one pattern that equals its generator, 1 in 2^15; longer bursts escape 1
    // in 2^16. So 65,536 bursts, half of them 17 bits long, give 1.0 + 0.5 = 1.5.
    const double expected = static_cast<double>(f.burst_blocks_17) / 32768.0 +
                            static_cast<double>(f.burst_blocks - f.burst_blocks_17) / 65536.0;
    char line[1024];
    // The arguments must keep the order of the labels. burst_blocks goes in twice, the second time
    // as damaged_blocks, the number that undetected is measured against.
    std::snprintf(line, sizeof line,
                  "seeds=%llu sessions=%llu faults: tx_flips=%llu rx_flips=%llu burst_blocks=%llu lost_edges=%llu "
                  "stuck_lines=%llu stalls=%llu cancels=%llu resets=%llu disk_full=%llu refused_creates=%llu "
                  "file_faults=%llu noisy_reads=%llu files: received=%llu sent=%llu refused=%llu lost=%llu "
                  "corrupted=%llu false_acks=%llu hangs=%llu hidden_leftovers=%llu crc: damaged_blocks=%llu undetected=%llu "
                  "expected=%.2f (1 in 65,536) escaped_files=%llu max_answer_ops=%llu",
                  static_cast<unsigned long long>(f.seeds), static_cast<unsigned long long>(f.sessions),
                  static_cast<unsigned long long>(f.tx_flips), static_cast<unsigned long long>(f.rx_flips),
                  static_cast<unsigned long long>(f.burst_blocks), static_cast<unsigned long long>(f.lost_edges),
                  static_cast<unsigned long long>(f.stuck_lines), static_cast<unsigned long long>(f.stalls),
                  static_cast<unsigned long long>(f.cancels), static_cast<unsigned long long>(f.resets),
                  static_cast<unsigned long long>(f.disk_full), static_cast<unsigned long long>(f.refused_creates),
                  static_cast<unsigned long long>(f.file_faults), static_cast<unsigned long long>(f.noisy_reads),
                  static_cast<unsigned long long>(f.files_received), static_cast<unsigned long long>(f.files_sent),
                  static_cast<unsigned long long>(f.files_refused), static_cast<unsigned long long>(f.lost),
                  static_cast<unsigned long long>(f.corrupted), static_cast<unsigned long long>(f.false_acks),
                  static_cast<unsigned long long>(f.hangs), static_cast<unsigned long long>(f.hidden_leftovers),
                  static_cast<unsigned long long>(f.burst_blocks),
                  static_cast<unsigned long long>(f.crc_escapes), expected,
                  static_cast<unsigned long long>(f.escaped_files), static_cast<unsigned long long>(f.max_answer_ops));
    return line;
}

}  // namespace tov::soak
