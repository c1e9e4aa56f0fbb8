// tov-zx: an emulated 48K Spectrum that runs a Z80 program cycle by cycle
// as the peer on tov's virtual cable. It loads a raw binary, starts it,
// serves tov's port operations in step with the Z80 (see zx/cable_peer.h
// for the time rule), serves TR-DOS calls from a .trd image, presses keys
// from a script and saves the screen as PNG.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/version.h"
#include "sim/peer_socket.h"
#include "zx/cable_peer.h"
#include "zx/keys.h"
#include "zx/machine.h"
#include "zx/screen_png.h"
#include "zx/trdos_trap.h"

namespace {

// USAGE states these numbers for callers, so a change here needs one there.
constexpr int EXIT_HALTED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FRAME_LIMIT = 3;
constexpr int DEFAULT_TIMEOUT_S = 60;
// A day is 86,400 s, and main turns it into 86,400,000 ms in an int, which still fits in 32 bits.
constexpr int MAX_TIMEOUT_S = 24 * 3600;

// Printed with fputs and not as a format, so a percent sign would need no doubling. The defaults
// and limits named in the text are kept by hand in step with Options and read_options.
const char* const USAGE = R"(Usage: tov-zx --bin=FILE [OPTION]...

An emulated 48K ZX Spectrum: runs the Z80 program in FILE (a raw binary)
cycle by cycle at 3.5 MHz, with its cable interface wired to tov's virtual
cable. Start tov against it with
  tov --busy-poll --port=shm:PATH       (version 3, the fastest)
  tov --busy-poll --port=unix2:PATH     (version 2; unix:PATH for version 1)
Each port operation of tov's stands for one port access of the PC (1 us,
3.5 T-states, by default) and the Z80 runs in step with them.

Options:
  --bin=FILE           the program, loaded at --org and started there
  --org=ADDRESS        where it goes (default 0x6000; decimal or 0x hex)
  --iface=ay|ttl       the cable's interface: AY register 14 (the 128K's
                       KEYPAD socket, the default) or the TTL port 0x1F with
                       the latch at port 0xFB
  --listen=PATH        the virtual cable's socket (or tcp:[ADDR:]PORT);
                       without it the program runs with no PC on the cable
                       (both PC lines low)
  --timeout=SECONDS    how long to wait for tov to connect, and for each of
                       its messages (default 60)
  --access-ns=NS       one PC port access in emulated nanoseconds (default 1000)
  --disk=FILE.trd      drive A for the program's TR-DOS calls; written back
                       at the end of the run
  --keys=FILE          the key script: lines "FRAME KEYS" (see below)
  --screen=FILE.png    the screen at the end of the run
  --screen-at=FRAME:FILE.png
                       the screen at the start of that frame (up to 16 times)
  --run-frames=N       end the run after N frames of 69,888 T-states
  --noise=SEED         random bits on the input bits that carry no line, the
                       Z80's and those of tov's status reads
  --stats              at the end, how often each side's clock rose and the
                       Spectrum's slowest answers to the PC's lines
  --slowest            every access to 0x4000-0x7FFF and every port access
                       waits 6 T-states, the most the ULA makes it wait
  --help, -h           this text
  --version            the program's name and version

The run ends when the program executes HALT with interrupts off (exit
status 0) or at the frame limit (status 3). Status 1: a file could not be
read or written, or the cable broke; 2: a usage error.
)";

// Gives back the exit status so that a caller can print and return in one statement.
int usage_error(const std::string& line) {
    std::fprintf(stderr, "tov-zx: %s\n(tov-zx --help explains the options)\n", line.c_str());
    return EXIT_USAGE;
}

// Base 0 lets strtoull choose by prefix: 0x6000 is hex, 24576 is the same number in decimal, and a
// leading 0 means octal, so 010 is 8. On failure out keeps its old value.
bool parse_number(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a new one.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // The end pointer catches trailing text such as 12x, and also text with no digits at all. The
    // minus sign is tested because strtoull accepts it and wraps: -1 would become the largest
    // 64-bit number and pass as a noise seed.
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > max) return false;
    out = value;
    return true;
}

// An empty file counts as read, with no bytes; a caller that needs content must check for that, as
// main does for the program.
bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// An empty string means that the option was not given, and run_frames of 0 means no limit. noise
// is a flag of its own because 0 is a valid seed. screen_frames and screen_files go in pairs by
// index.
struct Options {
    std::string bin, listen, disk, keys, screen;
    std::uint64_t org = 0x6000;
    tov::zx::Interface iface = tov::zx::Interface::ay;
    std::uint64_t timeout_s = DEFAULT_TIMEOUT_S;
    std::uint64_t access_ns = tov::zx::DEFAULT_ACCESS_NS;
    std::uint64_t run_frames = 0;
    bool noise = false;
    std::uint64_t noise_seed = 0;
    bool slowest = false;
    bool stats = false;
    std::vector<std::uint64_t> screen_frames;
    std::vector<std::string> screen_files;
};

// Returns -1 when the run is to go on, else the exit status.
int read_options(int argc, char** argv, Options& o) {
    // The codes run from 1 to 16 and so stay clear of the characters that getopt_long returns in
    // the same switch: 'h', ':' and '?'.
    enum : int {
        OPT_BIN = 1, OPT_ORG, OPT_IFACE, OPT_LISTEN, OPT_TIMEOUT, OPT_ACCESS, OPT_DISK, OPT_KEYS, OPT_SCREEN,
        OPT_SCREEN_AT, OPT_FRAMES, OPT_NOISE, OPT_SLOWEST, OPT_STATS, OPT_HELP, OPT_VERSION
    };
    // With a null flag pointer getopt_long returns the entry's last field. The entry of zeros ends
    // the table.
    static const option OPTIONS[] = {
        {"bin", required_argument, nullptr, OPT_BIN},         {"org", required_argument, nullptr, OPT_ORG},
        {"iface", required_argument, nullptr, OPT_IFACE},     {"listen", required_argument, nullptr, OPT_LISTEN},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT}, {"access-ns", required_argument, nullptr, OPT_ACCESS},
        {"disk", required_argument, nullptr, OPT_DISK},       {"keys", required_argument, nullptr, OPT_KEYS},
        {"screen", required_argument, nullptr, OPT_SCREEN},   {"screen-at", required_argument, nullptr, OPT_SCREEN_AT},
        {"run-frames", required_argument, nullptr, OPT_FRAMES}, {"noise", required_argument, nullptr, OPT_NOISE},
        {"slowest", no_argument, nullptr, OPT_SLOWEST},       {"stats", no_argument, nullptr, OPT_STATS},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},       {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that errors come out once and in usage_error's form.
    opterr = 0;
    for (;;) {
        // getopt_long moves optind past the option, and past its value in the form --org 0x8000,
        // so the index is noted before the call for the messages to quote the word.
        const int at = optind;
        // The leading colon makes a missing value come back as ':' instead of '?', which lets the
        // switch tell it from an unknown option.
        const int opt = getopt_long(argc, argv, ":h", OPTIONS, nullptr);
        if (opt == -1) break;
        const std::string arg = at < argc ? argv[at] : "";
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (opt) {
            case 'h':
            case OPT_HELP:
                std::fputs(USAGE, stdout);
                std::fputs(tov::zx::KEYS_HELP, stdout);
                return 0;
            case OPT_VERSION:
                std::printf("tov-zx %s\n", tov::host::TOV_VERSION);
                return 0;
            case OPT_BIN: o.bin = value; break;
            case OPT_LISTEN: o.listen = value; break;
            case OPT_DISK: o.disk = value; break;
            case OPT_KEYS: o.keys = value; break;
            case OPT_SCREEN: o.screen = value; break;
            case OPT_SLOWEST: o.slowest = true; break;
            case OPT_STATS: o.stats = true; break;
            case OPT_ORG:
                // The upper limit makes main's cast to 16 bits lossless. Whether the program fits
                // above this address is known only once it is read, so Machine::load checks that.
                if (!parse_number(value, 0xFFFF, o.org) || o.org < tov::zx::RAM_START)
                    return usage_error(arg + ": give an address in RAM, 0x4000 to 0xFFFF");
                break;
            case OPT_IFACE:
                if (value == "ay") o.iface = tov::zx::Interface::ay;
                else if (value == "ttl") o.iface = tov::zx::Interface::ttl;
                else return usage_error(arg + ": give ay or ttl");
                break;
            case OPT_TIMEOUT:
                if (!parse_number(value, MAX_TIMEOUT_S, o.timeout_s) || o.timeout_s == 0)
                    return usage_error(arg + ": give a number of seconds from 1 to " + std::to_string(MAX_TIMEOUT_S));
                break;
            case OPT_ACCESS:
                if (!parse_number(value, 1'000'000, o.access_ns) || o.access_ns == 0)
                    return usage_error(arg + ": give nanoseconds from 1 to 1000000");
                break;
            case OPT_FRAMES:
                // The limit also keeps main's product in range: 1,000,000,000 frames of 69,888
                // T-states are about 7e13, far below what 64 bits hold.
                if (!parse_number(value, 1'000'000'000, o.run_frames) || o.run_frames == 0)
                    return usage_error(arg + ": give a number of frames from 1");
                break;
            case OPT_NOISE:
                if (!parse_number(value, UINT64_MAX, o.noise_seed)) return usage_error(arg + ": give a number");
                o.noise = true;
                break;
            case OPT_SCREEN_AT: {
                // Only the first colon divides, so a file name may hold more of them: 120:a:b.png
                // is frame 120 and the file a:b.png. An empty file name is refused here, and an
                // empty frame by parse_number.
                const std::size_t colon = value.find(':');
                std::uint64_t frame = 0;
                if (colon == std::string::npos || colon + 1 == value.size() ||
                    !parse_number(value.substr(0, colon), 1'000'000'000, frame))
                    return usage_error(arg + ": give FRAME:FILE.png");
                // The same limit as Machine::MAX_SCREENS, which is private. Machine would drop a
                // 17th screen without a word, so it is refused here.
                if (o.screen_frames.size() == 16) return usage_error(arg + ": at most 16 screens in one run");
                o.screen_frames.push_back(frame);
                o.screen_files.push_back(value.substr(colon + 1));
                break;
            }
            case ':':
                return usage_error(arg + ": needs a value (" + arg + "=...)");
            default:
                return usage_error(arg + ": unknown option");
        }
    }
    // getopt_long moves plain words behind the options, so one given between options is found here
    // too.
    if (optind < argc) return usage_error(std::string(argv[optind]) + ": tov-zx takes no arguments besides options");
    if (o.bin.empty()) return usage_error("give the program with --bin=FILE");
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tov;
    Options o;
    // Help and version return 0 and end the program here as well; only -1 goes on.
    if (int status = read_options(argc, argv, o); status >= 0) return status;

    std::vector<std::uint8_t> program;
    // The program, the key script and the disk are read before the cable is opened, so a bad file
    // is reported without waiting for tov.
    if (!read_file(o.bin, program) || program.empty()) {
        std::fprintf(stderr, "tov-zx: %s: cannot read the program (or it is empty)\n", o.bin.c_str());
        return EXIT_FAILED;
    }
    zx::Machine machine(o.iface);
    if (!machine.load(program.data(), program.size(), static_cast<std::uint16_t>(o.org))) {
        std::fprintf(stderr, "tov-zx: %s: %zu bytes do not fit in RAM at 0x%04llX\n", o.bin.c_str(), program.size(),
                     static_cast<unsigned long long>(o.org));
        return EXIT_FAILED;
    }
    // The machine keeps only a pointer to the script, so it is declared here and not in the block
    // below, where it would be gone before the run.
    zx::KeyScript keys;
    if (!o.keys.empty()) {
        std::string text, error;
        std::vector<std::uint8_t> bytes;
        if (!read_file(o.keys, bytes)) {
            std::fprintf(stderr, "tov-zx: %s: cannot read the key script\n", o.keys.c_str());
            return EXIT_FAILED;
        }
        // A script that cannot be read ends with status 1, but one that can be read and does not
        // parse is a usage error, status 2.
        if (!keys.parse(std::string(bytes.begin(), bytes.end()), error))
            return usage_error("--keys=" + o.keys + ": " + error);
        machine.set_keyboard(&keys);
    }
    zx::TrdosTrap trdos;
    if (!o.disk.empty()) {
        if (std::string e = trdos.open(o.disk); !e.empty()) {
            std::fprintf(stderr, "tov-zx: %s\n", e.c_str());
            return EXIT_FAILED;
        }
    }
    // Set with or without a disk: without a trap, a call to TRDOS_ENTRY would execute the 0xFF
    // bytes of the empty ROM.
    machine.set_trap(&trdos);
    // Must come before the machine runs, as the seed starts the generator. The port gets the same
    // seed further down.
    if (o.noise) machine.set_noise(o.noise_seed);
    machine.set_worst_contention(o.slowest);
    machine.take_screens_at(o.screen_frames);

    // 50 frames give 3,494,400 T-states, about a second of the Spectrum's time. Without
    // --run-frames this is 0, which the loop below takes as no limit.
    const std::uint64_t end_t = o.run_frames * zx::FRAME_T_STATES;
    zx::SpectrumPort port(machine, static_cast<std::uint32_t>(o.access_ns), end_t);
    if (o.noise) port.set_noise(o.noise_seed);
    // Gathered in every run; --stats only decides whether the report is printed.
    zx::LineStats stats;
    port.set_stats(&stats);
    // From here on failures are noted in status and the run goes on, so that the disk and the
    // screens are still written.
    int status = EXIT_HALTED;
    std::string cable_note = "no PC on the cable";
    if (!o.listen.empty()) {
        sim::CableListener listener;
        if (std::string e = listener.listen(o.listen); !e.empty()) {
            std::fprintf(stderr, "tov-zx: cannot listen: %s\n", e.c_str());
            return EXIT_FAILED;
        }
        std::printf("tov-zx: listening on %s\n", o.listen.c_str());
        // Output to a pipe is buffered in blocks, so without the flush a script that waits for
        // this line before it starts tov could wait in vain.
        std::fflush(stdout);
        if (std::string e = listener.accept(static_cast<int>(o.timeout_s) * 1000); !e.empty()) {
            std::fprintf(stderr, "tov-zx: %s\n", e.c_str());
            return EXIT_FAILED;
        }
        const sim::CableEnd end = listener.serve(port, [&port] { return port.ended(); }, static_cast<int>(o.timeout_s) * 1000);
        listener.close();
        const sim::CableStats& s = listener.stats();
        // Built while the listener still exists, since the summary is printed after this block has
        // ended.
        cable_note = "cable version " + std::to_string(s.version) + ", " + std::to_string(s.port_ops) +
                     " port operations, " + std::to_string(s.round_trips) + " round trips, " +
                     std::to_string(port.counts().rollbacks) + " runs ahead undone";
        // Neither case returns: the Z80 still runs to its halt or limit below, and the status
        // stays at failed.
        if (end == sim::CableEnd::broken) {
            std::fprintf(stderr, "tov-zx: the cable broke: %s\n", listener.error().c_str());
            status = EXIT_FAILED;
        } else if (end == sim::CableEnd::silent) {
            std::fprintf(stderr, "tov-zx: tov sent nothing for %llu s\n", static_cast<unsigned long long>(o.timeout_s));
            status = EXIT_FAILED;
        }
    }
    // tov has gone (or never came): the PC's lines stay as it left them,
    // and the program runs on by itself to its end.
    if (machine.scouting()) machine.commit();
    // With a limit, run_until comes back at the limit or at the halt, so one pass is enough.
    // Without one the program runs a frame at a time until it halts, and one that never halts
    // keeps tov-zx running.
    while (!machine.halted() && (end_t == 0 || machine.t_states() < end_t))
        machine.run_until(end_t == 0 ? machine.t_states() + zx::FRAME_T_STATES : end_t);
    // Only a run without failures can become a frame limit; a broken cable keeps status 1. A
    // program that has halted gives 0 even when the limit is reached too.
    if (status == EXIT_HALTED && !machine.halted()) status = EXIT_FRAME_LIMIT;

    if (!o.disk.empty()) {
        // Runs after a cable failure too, so what the program wrote to the disk up to then is
        // saved.
        if (std::string e = trdos.save(); !e.empty()) {
            std::fprintf(stderr, "tov-zx: %s\n", e.c_str());
            status = EXIT_FAILED;
        }
    }
    // The index is shared with the frames given to take_screens_at. One that was not reached or
    // cannot be written sets the status, and the loop goes on with the rest.
    for (std::size_t i = 0; i < o.screen_files.size(); ++i) {
        const std::uint8_t* screen = machine.screen_taken(i);
        if (screen == nullptr) {
            std::fprintf(stderr, "tov-zx: %s: the run ended before frame %llu\n", o.screen_files[i].c_str(),
                         static_cast<unsigned long long>(o.screen_frames[i]));
            status = EXIT_FAILED;
        } else if (std::string e = zx::write_screen_png(screen, o.screen_files[i]); !e.empty()) {
            std::fprintf(stderr, "tov-zx: %s\n", e.c_str());
            status = EXIT_FAILED;
        }
    }
    // Shows RAM as it is now, after the Z80 has stopped, whereas the screens above were copied
    // during the run.
    if (!o.screen.empty()) {
        if (std::string e = zx::write_screen_png(machine.screen(), o.screen); !e.empty()) {
            std::fprintf(stderr, "tov-zx: %s\n", e.c_str());
            status = EXIT_FAILED;
        }
    }
    const std::uint64_t t = machine.t_states();
    // The frame is rounded down: T-state 150,000 lies in frame 2, which began at 139,776. halted()
    // is asked again here because status may by now stand for a failed file.
    std::printf("tov-zx: %s at T-state %llu (frame %llu), PC 0x%04X; %s; %llu TR-DOS calls (%llu T-states)\n",
                machine.halted() ? "halted" : "stopped", static_cast<unsigned long long>(t),
                static_cast<unsigned long long>(t / zx::FRAME_T_STATES), machine.reg(zx::Reg::pc), cable_note.c_str(),
                static_cast<unsigned long long>(trdos.calls()), static_cast<unsigned long long>(trdos.t_states()));
    if (o.stats) std::fputs(stats.report().c_str(), stdout);
    return status;
}
