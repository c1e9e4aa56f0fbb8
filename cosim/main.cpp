// tov-bridge-sim: the bridge board's firmware in simavr and the Spectrum's
// program in the emulated Spectrum, on one clock, joined by the cable's
// four lines; tov opens the board's serial port, a pseudo-terminal, with
// --port=bridge:PATH. See cosim/cosim.h for the clock and for tov's time.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cosim/cosim.h"
#include "host/version.h"
#include "zx/defaults.h"
#include "zx/keys.h"
#include "zx/screen_png.h"
#include "zx/trdos_trap.h"

// simavr keeps allocations of its own until the process ends (its IRQ
// pools, the HEX reader's table): the leak checker of a sanitizer build is
// not to count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsimavr.so\n"; }

namespace {

// Printed as it stands by --help. Its numbers are typed in by hand: the latency of 1000 and the
// seed of 1 repeat the defaults of UsbSerialOptions, and the 16 screens repeat the limit in
// take_option, so a change there needs one here.
const char* const USAGE = R"(Usage: tov-bridge-sim --hex=FIRMWARE.hex --bin=FILE --pty=PATH [OPTION]...

The bridge board (an ATmega328P at 16 MHz in simavr, running FIRMWARE.hex)
wired to the emulated Spectrum as tov-zx makes it by default (a 128K's
timing, TR-DOS, keys that bounce), which runs the Z80 program in FILE; the
board's serial port is a pseudo-terminal, linked from PATH. Start tov
against it with
  tov --busy-poll --port=bridge:PATH

Options:
  --hex=FILE          the board's firmware (Intel HEX)
  --bin=FILE          the Spectrum's program, loaded and started at 0x6000
  --iface=ay|ttl      the Spectrum's cable interface (default ay)
  --pty=PATH          the symbolic link to the board's serial port
  --latency-us=US     the USB-serial chip's latency each way (default 1000)
  --damage=N          invert one bit of every Nth serial byte, each way
  --seed=N            which bits the damage inverts (default 1)
  --reset-at-ms=MS    press the board's reset at this simulated time
  --stall-at-ms=MS    from this simulated time, for 40 ms, the board sees the
                      Spectrum's lines stand still (a loose contact)
  --disk=FILE.trd     the Spectrum's drive A, written back at the end
  --keys=FILE         the key script (as tov-zx takes it)
  --screen=FILE.png   the screen at the end
  --screen-at=FRAME:FILE.png   the screen at that frame's start (up to 16)
  --run-frames=N      end after N frames of 69,888 T-states
  --trace             every serial message either way on standard error
  --loopback          the board's outputs wired back to its inputs (D6 to D4,
                      D7 to D5), the Spectrum left off: tov --line-test's plug
  --stats             at the end, the clock rises of either side and the
                      Spectrum's slowest answers (in the board's status
                      reads, one a microsecond), as tov-zx --stats gives them
  --help, -h          this text
  --version           the program's name and version

Exit status: 0 when the Spectrum's program halted, 3 at the frame limit,
1 when a file could not be used or the run failed, 2 on a usage error.
)";

// What the command line asked for. An empty string means the option was not given. screen_frames
// and screen_files run in parallel: entry i of one belongs to entry i of the other.
struct Options {
    std::string hex, bin, pty, disk, keys, screen;
    tov::zx::Interface iface = tov::zx::DEFAULT_INTERFACE;
    tov::cosim::CoSimOptions cosim;
    std::uint64_t run_frames = 0;
    bool stats = false;
    std::vector<std::uint64_t> screen_frames;
    std::vector<std::string> screen_files;
};

// Hands back exit status 2, so that a caller can report and leave in one return statement.
int usage(const std::string& line) {
    std::fprintf(stderr, "tov-bridge-sim: %s\n(tov-bridge-sim --help explains the options)\n", line.c_str());
    return 2;
}

// Base 0 lets strtoull take 0x10 as 16 and 010 as 8. A leading minus is refused because strtoull
// would otherwise wrap -1 round to the largest value. `out` is written even when the result is
// false.
bool number(const char* text, std::uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 0);
    return *text != '\0' && *text != '-' && *end == '\0';
}

// An empty file counts as a failure, just like one that cannot be opened, so callers always have
// at least one byte after a true result.
bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !bytes.empty();
}

// -1 to go on, else the exit status.
int take_option(int opt, const char* value, Options& o) {
    std::uint64_t n = 0;
    // Options that take text return from inside the switch; those that take a plain number drop
    // out of it and share the one check below.
    switch (opt) {
        case 'x': o.hex = value; return -1;
        case 'b': o.bin = value; return -1;
        case 'p': o.pty = value; return -1;
        case 'd': o.disk = value; return -1;
        case 'k': o.keys = value; return -1;
        case 's': o.screen = value; return -1;
        case 'i':
            if (std::string(value) == "ay") o.iface = tov::zx::Interface::ay;
            else if (std::string(value) == "ttl") o.iface = tov::zx::Interface::ttl;
            else return usage("--iface: give ay or ttl");
            return -1;
        case 'a': {
            const std::string v = value;
            // The first colon splits the value, so a file name may hold further colons: 50:a:b.png
            // is frame 50 and file a:b.png. Without a colon the first test ends the condition
            // before substr is reached.
            const std::size_t colon = v.find(':');
            if (colon == std::string::npos || !number(v.substr(0, colon).c_str(), n) || o.screen_frames.size() == 16)
                return usage("--screen-at: give FRAME:FILE.png, at most 16 times");
            // Both lists grow together, and only after every check has passed, which keeps their
            // indexes matched.
            o.screen_frames.push_back(n);
            o.screen_files.push_back(v.substr(colon + 1));
            return -1;
        }
        default: break;
    }
    if (!number(value, n)) return usage(std::string(value) + ": give a number");
    // The two times are given in milliseconds and kept in microseconds: --reset-at-ms=250 stores
    // 250000.
    if (opt == 'l') o.cosim.serial.latency_us = n;
    else if (opt == 'g') o.cosim.serial.damage_every = n;
    else if (opt == 'e') o.cosim.serial.seed = n;
    else if (opt == 'r') o.cosim.reset_at_us = n * 1000;
    else if (opt == 'c') o.cosim.stall_at_us = n * 1000;
    else if (opt == 'f') o.run_frames = n;
    return -1;
}

// Returns -1 when the run may start, else the exit status: 0 after --help or --version, 2 for a
// usage error. A repeated option overwrites its earlier value, except --screen-at, which adds to
// its list.
int read_options(int argc, char** argv, Options& o) {
    static const option OPTIONS[] = {
        {"hex", required_argument, nullptr, 'x'},        {"bin", required_argument, nullptr, 'b'},
        {"pty", required_argument, nullptr, 'p'},        {"iface", required_argument, nullptr, 'i'},
        {"latency-us", required_argument, nullptr, 'l'}, {"damage", required_argument, nullptr, 'g'},
        {"seed", required_argument, nullptr, 'e'},       {"reset-at-ms", required_argument, nullptr, 'r'},
        {"stall-at-ms", required_argument, nullptr, 'c'},
        {"disk", required_argument, nullptr, 'd'},       {"keys", required_argument, nullptr, 'k'},
        {"screen", required_argument, nullptr, 's'},     {"screen-at", required_argument, nullptr, 'a'},
        {"run-frames", required_argument, nullptr, 'f'}, {"trace", no_argument, nullptr, 't'},
        {"stats", no_argument, nullptr, 'S'},         {"loopback", no_argument, nullptr, 'L'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},          {nullptr, 0, nullptr, 0},
    };
    // Silences getopt_long's own messages, so that usage() gives the only one.
    opterr = 0;
    for (;;) {
        // Only -h exists as a short option. The other letters of the table are just the values
        // returned for the long names.
        const int opt = getopt_long(argc, argv, "h", OPTIONS, nullptr);
        if (opt == -1) break;
        // The comma operator prints first and then yields 0. This happens as soon as the option is
        // met, before the check for the required ones.
        if (opt == 'h') return std::fputs(USAGE, stdout), 0;
        if (opt == 'v') return std::printf("tov-bridge-sim %s\n", tov::host::TOV_VERSION), 0;
        // These flags carry no value, so optarg is null for them; they must be dealt with before
        // take_option, which builds strings from its value.
        if (opt == 't' || opt == 'S' || opt == 'L') {
            (opt == 't' ? o.cosim.trace : opt == 'S' ? o.stats : o.cosim.loopback) = true;
            continue;
        }
        if (opt == '?' || opt == ':') return usage(std::string(argv[optind - 1]) + ": unknown option or missing value");
        if (const int status = take_option(opt, optarg, o); status >= 0) return status;
    }
    // getopt_long moves words that are not options behind the options, so whatever is left from
    // optind on is a stray argument.
    if (optind < argc) return usage(std::string(argv[optind]) + ": no arguments besides options");
    if (o.hex.empty() || o.bin.empty() || o.pty.empty()) return usage("give --hex, --bin and --pty");
    return -1;
}

// Tries every picture even after one has failed, and returns 1 if any could not be written.
int save_screens(const Options& o, const tov::zx::Machine& machine) {
    int status = 0;
    for (std::size_t i = 0; i < o.screen_files.size(); ++i) {
        // Index i is the place in the list given to take_screens_at, not a frame number. Null
        // means the run ended before that frame.
        const std::uint8_t* screen = machine.screen_taken(i);
        std::string e = screen == nullptr ? o.screen_files[i] + ": the run ended before that frame"
                                          : tov::zx::write_screen_png(screen, o.screen_files[i]);
        if (!e.empty()) status = 1, std::fprintf(stderr, "tov-bridge-sim: %s\n", e.c_str());
    }
    if (!o.screen.empty()) {
        if (std::string e = tov::zx::write_screen_png(machine.screen(), o.screen); !e.empty())
            status = 1, std::fprintf(stderr, "tov-bridge-sim: %s\n", e.c_str());
    }
    return status;
}

void report(const tov::cosim::CoSim& sim, const tov::cosim::Board& board, const tov::zx::Machine& machine,
            const tov::zx::TrdosTrap& trdos) {
    const tov::cosim::CoSimCounts& c = sim.counts();
    // The casts make the 64-bit counts fit %llu on platforms where uint64_t is unsigned long. The
    // longest wait is counted in board cycles, 16 to the microsecond: 800 cycles print as 50 us.
    std::printf("tov-bridge-sim: %s at T-state %llu, board cycle %llu; %llu commands, %llu answers, "
                "%llu answers cut short, %llu resets, %llu bytes damaged; the Spectrum's longest wait for the board in a handshake %llu us (T-state %llu); "
                "%llu TR-DOS calls (%llu T-states)\n",
                machine.halted() ? "halted" : "stopped", static_cast<unsigned long long>(machine.t_states()),
                static_cast<unsigned long long>(board.cycle()), static_cast<unsigned long long>(c.commands),
                static_cast<unsigned long long>(c.answers), static_cast<unsigned long long>(c.cut),
                static_cast<unsigned long long>(c.resets),
                static_cast<unsigned long long>(c.damaged), static_cast<unsigned long long>(c.longest_wait_cycles / 16),
                static_cast<unsigned long long>(c.longest_wait_at_t), static_cast<unsigned long long>(trdos.calls()),
                static_cast<unsigned long long>(trdos.t_states()));
}

}  // namespace

// Sets up both machines, runs them, then saves and reports. The machine is given the addresses of
// the key script and the trap, so these locals have to outlive the run.
int main(int argc, char** argv) {
    using namespace tov;
    Options o;
    if (const int status = read_options(argc, argv, o); status >= 0) return status;
    std::vector<std::uint8_t> program, script;
    if (!read_file(o.bin, program)) return std::fprintf(stderr, "tov-bridge-sim: %s: cannot read\n", o.bin.c_str()), 1;
    zx::Machine machine(o.iface);
    if (!machine.load(program.data(), program.size(), zx::DEFAULT_ORG)) return std::fputs("tov-bridge-sim: too big\n", stderr), 1;
    zx::KeyScript keys;
    std::string error;
    // `error` stays empty when the file could not be read and is filled only by the parser. Either
    // way the exit status is 2, not 1.
    if (!o.keys.empty() && (!read_file(o.keys, script) || !keys.parse(std::string(script.begin(), script.end()), error)))
        return usage("--keys=" + o.keys + ": cannot read or parse it " + error);
    if (!o.keys.empty()) {
        keys.set_bounce(zx::bounce_t_states(zx::DEFAULT_BOUNCE_MS));
        machine.set_keyboard(&keys);
    }
    // The Spectrum as tov-zx makes it by default.
    zx::set_basic_prog(machine, true);
    machine.set_line_timing(zx::line_timing_ns(zx::DEFAULT_SKEW_NS, zx::DEFAULT_SLEW_NS));
    machine.set_model(zx::DEFAULT_MODEL);
    zx::TrdosTrap trdos;
    // From here on `error` holds the first failure: the firmware and the pseudo-terminal are tried
    // only while it is empty, and one check before the run reports it.
    if (!o.disk.empty()) error = trdos.open(o.disk);
    machine.set_trap(&trdos);
    machine.take_screens_at(o.screen_frames);
    cosim::Board board;
    if (error.empty()) error = board.load(o.hex);
    // Turns frames into T-states, so 50 frames become 3,494,400. It must come before the options
    // are handed to the simulation.
    o.cosim.end_t = o.run_frames * zx::FRAME_T_STATES;
    cosim::CoSim sim(machine, board, o.cosim);
    zx::LineStats stats;
    // Attached whether or not --stats was given; the option only decides about printing.
    sim.set_stats(&stats);
    if (error.empty()) error = sim.open_pty(o.pty);
    if (!error.empty()) return std::fprintf(stderr, "tov-bridge-sim: %s\n", error.c_str()), 1;
    std::printf("tov-bridge-sim: serial port %s at %s\n", sim.pty_name().c_str(), o.pty.c_str());
    // Output to a pipe or file is buffered in full, so without the flush a script waiting for this
    // line would not see it until much later.
    std::fflush(stdout);
    error = sim.run();
    // A failed run gives 1 whatever the Spectrum did; a clean end without a halt gives 3.
    int status = error.empty() ? (machine.halted() ? 0 : 3) : 1;
    if (!error.empty()) std::fprintf(stderr, "tov-bridge-sim: %s\n", error.c_str());
    if (!o.disk.empty()) {
        // The disk is written back even after a failed run. A failure here, or in saving the
        // screens, replaces a status of 0 or 3 with 1.
        if (std::string e = trdos.save(); !e.empty()) status = 1, std::fprintf(stderr, "tov-bridge-sim: %s\n", e.c_str());
    }
    if (save_screens(o, machine) != 0) status = 1;
    report(sim, board, machine, trdos);
    if (o.stats) std::fputs(stats.report().c_str(), stdout);
    return status;
}
