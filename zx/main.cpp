// tov-zx: an emulated Spectrum (48K memory map, the contention of a 48K, a
// 128K or none) that runs a Z80 program cycle by cycle as the peer on tov's
// virtual cable. It loads a raw binary, starts it, serves tov's port
// operations in step with the Z80 (see zx/cable_peer.h for the time rule),
// serves TR-DOS calls from modelled drives holding .trd images, presses
// keys from a script and saves the screen as PNG.
#include <getopt.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/version.h"
#include "sim/peer_socket.h"
#include "zx/cable_peer.h"
#include "zx/defaults.h"
#include "zx/keys.h"
#include "zx/machine.h"
#include "zx/screen_png.h"
#include "zx/trdos_trap.h"

namespace {

// The exit statuses that USAGE promises to scripts. They must not be negative: the option
// functions, set_up and serve_cable return -1 for "go on", and their callers take 0 or more as a
// status to end with.
constexpr int EXIT_HALTED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FRAME_LIMIT = 3;
constexpr int DEFAULT_TIMEOUT_S = 60;
constexpr int MAX_TIMEOUT_S = 24 * 3600;
// Bounds both --skew and --slew. At 3.5 T-states to the microsecond, 100,000 ns is 350 T-states.
constexpr std::uint64_t MAX_SKEW_NS = 100'000;

// The defaults are spelled out in this text, while the values in force come from Options and
// zx/defaults.h, so a changed default has to be changed here too. run_option prints KEYS_HELP
// straight after it, which is what "see below" at --keys points to.
const char* const USAGE = R"(Usage: tov-zx --bin=FILE [OPTION]...

An emulated ZX Spectrum: runs the Z80 program in FILE (a raw binary)
cycle by cycle at 3.5 MHz, with its cable interface wired to tov's virtual
cable. Start tov against it with
  tov --busy-poll --port=shm:PATH       (version 3, the fastest)
  tov --busy-poll --port=unix2:PATH     (version 2; unix:PATH for version 1)
Each port operation of tov's stands for one port access of the PC (1 us,
3.5 T-states, by default) and the Z80 runs in step with them. The defaults
are as hard as the hardware: a 128K's contended memory, line drivers that
skew and slew, a disk drive that turns, keys that bounce.

Options:
  --bin=FILE           the program, loaded at --org and started there
  --org=ADDRESS        where it goes (default 0x6000; decimal or 0x hex)
  --iface=ay|ttl|ttl-plain
                       the cable's interface: AY register 14 (the 128K's
                       KEYPAD socket, the default), or the TTL lines: port
                       0x1F as a standard Kempston port reads them (inverted,
                       ttl) or as a plain buffer does (ttl-plain), with the
                       latch at port 0xFB
  --machine=128|48|pentagon
                       whose memory contention (default 128; pentagon: none)
  --listen=PATH        the virtual cable's socket (or tcp:[ADDR:]PORT);
                       without it the program runs with no PC on the cable
                       (both PC lines low)
  --timeout=SECONDS    how long to wait for tov to connect, and for each of
                       its messages (default 60)
  --access-ns=NS       one PC port access in emulated nanoseconds (default 1000)
  --skew=NS            how much later a side's data line reaches the other
                       side than its clock, both ways (default 2000;
                       negative: the data line first)
  --slew=NS            the most that each change of a line comes later
                       still, drawn for each change (default 500)
  --trdos=yes|no       whether TR-DOS is there (default yes); without it
                       0x3D13 holds what the ROM holds there
  --disk=[D:]FILE.trd  the disk in drive D (A-D, default A) for the
                       program's TR-DOS calls; written back at the end of
                       the run. A drive with no --disk has no disk in it
  --protect=D          the disk in drive D is write-protected
  --bad-sector=D:N     sector N (counted from the disk's start) of the disk
                       in drive D cannot be read
  --keys=FILE          the key script: lines "FRAME KEYS" (see below)
  --bounce=MS          keys bounce for MS milliseconds on press and release
                       (default 5; 0: they do not)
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

// Prints the complaint and gives the status in one expression, so a caller can write "return
// usage_error(...)". The line comes without a newline, which is added here.
int usage_error(const std::string& line) {
    std::fprintf(stderr, "tov-zx: %s\n(tov-zx --help explains the options)\n", line.c_str());
    return EXIT_USAGE;
}

// Takes a whole string as a number from 0 to max. Base 0 lets the prefix choose the radix:
// "0x6000" gives 24576, "24576" the same, but "010" gives 8. Trailing characters make it fail, as
// in "12x". On failure `out` keeps its old value.
bool parse_number(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    // strtoull reads nothing from an empty string yet leaves `end` at the terminator, so without
    // this test "" would pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so a value left by
    // an earlier call would look like a failure.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // The test for '-' is needed because strtoull accepts a sign and wraps: "-1" would come back
    // as 2^64 - 1, which --noise, whose maximum is UINT64_MAX, would accept.
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > max) return false;
    out = value;
    return true;
}

// Replaces `bytes` with the file's content. An empty file is a success with no bytes, so a caller
// that needs content checks for that itself, as set_up does for the program.
bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// What the command line asked for, starting from the defaults. read_options fills it and set_up,
// serve_cable and main read it. Numbers are held as 64 bits because parse_number writes that type;
// the limits checked while parsing are what make the later narrowing casts lossless.
struct Options {
    std::string bin, listen, keys, screen;
    // Indexed by drive, 0 for A to 3 for D. An empty name means that no image is opened for that
    // drive.
    std::array<std::string, tov::zx::TRDOS_DRIVES> disks;
    std::array<bool, tov::zx::TRDOS_DRIVES> protect{};
    std::vector<std::pair<int, std::uint64_t>> bad_sectors;
    std::uint64_t org = tov::zx::DEFAULT_ORG;
    tov::zx::Interface iface = tov::zx::DEFAULT_INTERFACE;
    tov::zx::Model model = tov::zx::DEFAULT_MODEL;
    std::uint64_t timeout_s = DEFAULT_TIMEOUT_S;
    std::uint64_t access_ns = tov::zx::DEFAULT_ACCESS_NS;
    std::int64_t skew_ns = tov::zx::DEFAULT_SKEW_NS;
    std::uint64_t slew_ns = tov::zx::DEFAULT_SLEW_NS;
    std::uint64_t bounce_ms = tov::zx::DEFAULT_BOUNCE_MS;
    // 0 stands for no limit. The parser refuses 0 from the user, so it can come only from this
    // default.
    std::uint64_t run_frames = 0;
    bool trdos = true;
    // A flag apart from the seed, because 0 is a valid seed. The seed is also used without the
    // flag: line_timing passes it on for the slew.
    bool noise = false;
    std::uint64_t noise_seed = 0;
    bool slowest = false;
    bool stats = false;
    // Goes in step with screen_files: entry i of one belongs to entry i of the other, and i is
    // also the index that finish gives to screen_taken.
    std::vector<std::uint64_t> screen_frames;
    std::vector<std::string> screen_files;
};

// The values run from 1 to 23, clear of the character codes that getopt_long can return here: ':'
// (58), '?' (63) and 'h' (104). -1 marks the end of the options.
enum : int {
    OPT_BIN = 1, OPT_ORG, OPT_IFACE, OPT_MACHINE, OPT_LISTEN, OPT_TIMEOUT, OPT_ACCESS, OPT_SKEW, OPT_SLEW, OPT_TRDOS,
    OPT_DISK, OPT_PROTECT, OPT_BAD_SECTOR, OPT_KEYS, OPT_BOUNCE, OPT_SCREEN, OPT_SCREEN_AT, OPT_FRAMES, OPT_NOISE,
    OPT_SLOWEST, OPT_STATS, OPT_HELP, OPT_VERSION
};

// A drive letter A-D (either case) into 0-3.
bool drive_letter(const std::string& text, int& drive) {
    if (text.size() != 1) return false;
    // The cast to unsigned char matters: toupper has undefined behaviour for a negative value
    // other than EOF, which a plain char above 127 can be.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (c < 'A' || c > 'D') return false;
    drive = c - 'A';
    return true;
}

// The options about the machine and its cable. -1: taken; -2: not one of
// these; else the exit status of a usage error.
int machine_option(int opt, const std::string& arg, const std::string& value, Options& o) {
    // The words are compared exactly, case included. A new one also has to go into the error text
    // below and into USAGE.
    static const std::pair<const char*, tov::zx::Interface> IFACES[] = {
        {"ay", tov::zx::Interface::ay}, {"ttl", tov::zx::Interface::ttl}, {"ttl-plain", tov::zx::Interface::ttl_plain}};
    static const std::pair<const char*, tov::zx::Model> MODELS[] = {
        {"128", tov::zx::Model::zx128}, {"48", tov::zx::Model::zx48}, {"pentagon", tov::zx::Model::pentagon}};
    std::uint64_t skew = 0;
    switch (opt) {
        case OPT_IFACE: {
            const auto* f = std::find_if(std::begin(IFACES), std::end(IFACES), [&](const auto& i) { return value == i.first; });
            if (f == std::end(IFACES)) return usage_error(arg + ": give ay, ttl or ttl-plain");
            o.iface = f->second;
            return -1;
        }
        case OPT_MACHINE: {
            const auto* m = std::find_if(std::begin(MODELS), std::end(MODELS), [&](const auto& i) { return value == i.first; });
            if (m == std::end(MODELS)) return usage_error(arg + ": give 128, 48 or pentagon");
            o.model = m->second;
            return -1;
        }
        case OPT_ACCESS:
            // parse_number has no lower bound, so 0 is refused separately. By then it is already
            // stored in o.access_ns, which does no harm because the error ends the program.
            if (!parse_number(value, 1'000'000, o.access_ns) || o.access_ns == 0)
                return usage_error(arg + ": give nanoseconds from 1 to 1000000");
            return -1;
        case OPT_SKEW: {
            // parse_number refuses a sign, so it is taken off first and put back afterwards:
            // "-2000" is parsed as 2000 and stored as -2000. A lone "-" leaves an empty string and
            // "--5" leaves "-5"; both are refused. The limit of 100,000 keeps the conversion to
            // signed in range.
            const bool negative = !value.empty() && value[0] == '-';
            if (!parse_number(negative ? value.substr(1) : value, MAX_SKEW_NS, skew))
                return usage_error(arg + ": give nanoseconds from -" + std::to_string(MAX_SKEW_NS) + " to " +
                                   std::to_string(MAX_SKEW_NS));
            o.skew_ns = negative ? -static_cast<std::int64_t>(skew) : static_cast<std::int64_t>(skew);
            return -1;
        }
        case OPT_SLEW:
            if (!parse_number(value, MAX_SKEW_NS, o.slew_ns))
                return usage_error(arg + ": give nanoseconds from 0 to " + std::to_string(MAX_SKEW_NS));
            return -1;
        case OPT_BOUNCE:
            if (!parse_number(value, 100, o.bounce_ms)) return usage_error(arg + ": give milliseconds from 0 to 100");
            return -1;
        case OPT_NOISE:
            if (!parse_number(value, UINT64_MAX, o.noise_seed)) return usage_error(arg + ": give a number");
            o.noise = true;
            return -1;
        case OPT_SLOWEST: o.slowest = true; return -1;
        // -2 makes read_options offer the option to the next function in its chain.
        default: return -2;
    }
}

// The options about TR-DOS and its disks; as machine_option.
int disk_option(int opt, const std::string& arg, const std::string& value, Options& o) {
    int drive = 0;
    // A colon counts as a drive prefix only at index 1. "B:game.trd" is game.trd in drive 1, while
    // "game.trd" and "dir:x.trd" are whole file names and go to drive 0, where `drive` starts.
    const std::size_t colon = value.find(':');
    switch (opt) {
        case OPT_TRDOS:
            if (value != "yes" && value != "no") return usage_error(arg + ": give yes or no");
            o.trdos = value == "yes";
            return -1;
        case OPT_DISK:
            if (colon == 1 && !drive_letter(value.substr(0, 1), drive)) return usage_error(arg + ": the drive is A to D");
            // With a prefix, a length of 2 means that nothing follows the colon, as in "B:".
            if (colon == 1 ? value.size() == 2 : value.empty()) return usage_error(arg + ": give [D:]FILE.trd");
            // A later --disk for the same drive replaces the earlier one.
            o.disks[static_cast<std::size_t>(drive)] = colon == 1 ? value.substr(2) : value;
            return -1;
        case OPT_PROTECT:
            if (!drive_letter(value, drive)) return usage_error(arg + ": give a drive, A to D");
            // Just noted here; set_up applies it after opening the images, so --protect may stand
            // before or after its --disk.
            o.protect[static_cast<std::size_t>(drive)] = true;
            return -1;
        case OPT_BAD_SECTOR: {
            std::uint64_t sector = 0;
            // The order of the tests matters: a colon at index 1 proves that the text has at least
            // two characters, so substr(2) cannot throw. "B:17" gives drive 1, sector 17; "B:"
            // leaves an empty number, which is refused.
            if (colon != 1 || !drive_letter(value.substr(0, 1), drive) || !parse_number(value.substr(2), 0xFFFF, sector))
                return usage_error(arg + ": give D:SECTOR, a drive A to D and a sector number");
            o.bad_sectors.emplace_back(drive, sector);
            return -1;
        }
        default: return -2;
    }
}

// The other options; as machine_option, and 0 for --help and --version.
int run_option(int opt, const std::string& arg, const std::string& value, Options& o) {
    switch (opt) {
        case 'h':
        case OPT_HELP:
            std::fputs(USAGE, stdout);
            std::fputs(tov::zx::KEYS_HELP, stdout);
            return 0;
        case OPT_VERSION: std::printf("tov-zx %s\n", tov::host::TOV_VERSION); return 0;
        case OPT_BIN: o.bin = value; return -1;
        case OPT_LISTEN: o.listen = value; return -1;
        case OPT_KEYS: o.keys = value; return -1;
        case OPT_SCREEN: o.screen = value; return -1;
        case OPT_STATS: o.stats = true; return -1;
        case OPT_ORG:
            // Checks only the start address. Whether the program fits between there and the end of
            // memory is known once it has been read, so set_up leaves that to Machine::load.
            if (!parse_number(value, 0xFFFF, o.org) || o.org < tov::zx::RAM_START)
                return usage_error(arg + ": give an address in RAM, 0x4000 to 0xFFFF");
            return -1;
        case OPT_TIMEOUT:
            if (!parse_number(value, MAX_TIMEOUT_S, o.timeout_s) || o.timeout_s == 0)
                return usage_error(arg + ": give a number of seconds from 1 to " + std::to_string(MAX_TIMEOUT_S));
            return -1;
        case OPT_FRAMES:
            // The upper limit keeps main's product small: 1,000,000,000 frames of 69,888 T-states
            // are about 7 x 10^13, far inside 64 bits.
            if (!parse_number(value, 1'000'000'000, o.run_frames) || o.run_frames == 0)
                return usage_error(arg + ": give a number of frames from 1");
            return -1;
        case OPT_SCREEN_AT: {
            // Splits at the first colon, so the file name may hold more of them: "50:a:b.png" is
            // frame 50 and the file "a:b.png".
            const std::size_t colon = value.find(':');
            std::uint64_t frame = 0;
            if (colon == std::string::npos || colon + 1 == value.size() ||
                !parse_number(value.substr(0, colon), 1'000'000'000, frame))
                return usage_error(arg + ": give FRAME:FILE.png");
            // The same limit as Machine's MAX_SCREENS, whose screens_taken has one bit for each
            // screen in a 16-bit word. Raising it means changing the machine as well.
            if (o.screen_frames.size() == 16) return usage_error(arg + ": at most 16 screens in one run");
            o.screen_frames.push_back(frame);
            o.screen_files.push_back(value.substr(colon + 1));
            return -1;
        }
        // getopt_long's answer for an option whose value is missing. This and '?', which falls to
        // the default, get here because the two functions before return -2 for them.
        case ':': return usage_error(arg + ": needs a value (" + arg + "=...)");
        default: return usage_error(arg + ": unknown option");
    }
}

// Returns -1 when the run is to go on, else the exit status.
int read_options(int argc, char** argv, Options& o) {
    // With the third field null, getopt_long returns the fourth, the OPT_ value. The row of zeros
    // ends the table and has to stay last.
    static const option OPTIONS[] = {
        {"bin", required_argument, nullptr, OPT_BIN},         {"org", required_argument, nullptr, OPT_ORG},
        {"iface", required_argument, nullptr, OPT_IFACE},     {"machine", required_argument, nullptr, OPT_MACHINE},
        {"listen", required_argument, nullptr, OPT_LISTEN},   {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"access-ns", required_argument, nullptr, OPT_ACCESS}, {"skew", required_argument, nullptr, OPT_SKEW},
        {"slew", required_argument, nullptr, OPT_SLEW},       {"trdos", required_argument, nullptr, OPT_TRDOS},
        {"disk", required_argument, nullptr, OPT_DISK},       {"protect", required_argument, nullptr, OPT_PROTECT},
        {"bad-sector", required_argument, nullptr, OPT_BAD_SECTOR}, {"keys", required_argument, nullptr, OPT_KEYS},
        {"bounce", required_argument, nullptr, OPT_BOUNCE},   {"screen", required_argument, nullptr, OPT_SCREEN},
        {"screen-at", required_argument, nullptr, OPT_SCREEN_AT}, {"run-frames", required_argument, nullptr, OPT_FRAMES},
        {"noise", required_argument, nullptr, OPT_NOISE},     {"slowest", no_argument, nullptr, OPT_SLOWEST},
        {"stats", no_argument, nullptr, OPT_STATS},           {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},       {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that errors come out in the form usage_error gives them.
    opterr = 0;
    for (;;) {
        // getopt_long moves optind past the option and past a value given as a separate word, so
        // the index is kept beforehand to quote the option in messages.
        const int at = optind;
        // The leading ':' makes a missing value return ':' instead of '?', which lets run_option
        // tell it from an unknown option.
        const int opt = getopt_long(argc, argv, ":h", OPTIONS, nullptr);
        if (opt == -1) break;
        const std::string arg = at < argc ? argv[at] : "";
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        const std::string value = optarg != nullptr ? optarg : "";
        // Passes the option along until one function knows it. run_option comes last because it
        // does not return -2: what it does not know is a usage error. -1 goes on to the next
        // option; 0 or more ends the program.
        int status = machine_option(opt, arg, value, o);
        if (status == -2) status = disk_option(opt, arg, value, o);
        if (status == -2) status = run_option(opt, arg, value, o);
        if (status >= 0) return status;
    }
    if (optind < argc) return usage_error(std::string(argv[optind]) + ": tov-zx takes no arguments besides options");
    // Tested after the loop, so --help and --version work without --bin.
    if (o.bin.empty()) return usage_error("give the program with --bin=FILE");
    return -1;
}

// The counterpart of usage_error for failures while running: no hint at --help, and status 1.
int failed(const std::string& line) {
    std::fprintf(stderr, "tov-zx: %s\n", line.c_str());
    return EXIT_FAILED;
}

// How the lines cross their drivers, in T-states.
tov::zx::LineTiming line_timing(const Options& o) { return tov::zx::line_timing_ns(o.skew_ns, o.slew_ns, o.noise_seed); }

// The machine made ready to run: the program, the system variables that a
// BASIC loader leaves (where BASIC's program begins: further up once TR-DOS
// has made its own variables), the keys, TR-DOS and its disks, the timing.
// -1, or the exit status.
int set_up(const Options& o, tov::zx::Machine& machine, tov::zx::KeyScript& keys, tov::zx::TrdosTrap& trdos) {
    using namespace tov;
    std::vector<std::uint8_t> program;
    // An empty file is refused here because read_file counts it as a success.
    if (!read_file(o.bin, program) || program.empty()) return failed(o.bin + ": cannot read the program (or it is empty)");
    if (!machine.load(program.data(), program.size(), static_cast<std::uint16_t>(o.org)))
        return failed(o.bin + ": " + std::to_string(program.size()) + " bytes do not fit in RAM at " + std::to_string(o.org));
    zx::set_basic_prog(machine, o.trdos);
    if (!o.keys.empty()) {
        std::string error;
        std::vector<std::uint8_t> bytes;
        if (!read_file(o.keys, bytes)) return failed(o.keys + ": cannot read the key script");
        // A mistake in the script's text counts as a usage error (status 2), while a script that
        // cannot be read is a failure (status 1).
        if (!keys.parse(std::string(bytes.begin(), bytes.end()), error)) return usage_error("--keys=" + o.keys + ": " + error);
        keys.set_bounce(zx::bounce_t_states(o.bounce_ms));
        // The machine keeps this pointer without owning it, as it does the trap's below, so both
        // objects must live as long as the machine runs; main holds them for the whole run. With
        // no script the keyboard pointer stays null.
        machine.set_keyboard(&keys);
    }
    for (int d = 0; d < zx::TRDOS_DRIVES; ++d) {
        const std::size_t i = static_cast<std::size_t>(d);
        if (!o.disks[i].empty())
            if (std::string e = trdos.open(o.disks[i], d); !e.empty()) return failed(e);
        if (o.protect[i]) trdos.protect(d);
    }
    for (const auto& [drive, sector] : o.bad_sectors) trdos.spoil(drive, static_cast<std::uint32_t>(sector));
    // With --trdos=no the images are still opened, but no trap is set, so the program's calls to
    // 0x3D13 do not reach them.
    if (o.trdos) machine.set_trap(&trdos);
    if (o.noise) machine.set_noise(o.noise_seed);
    machine.set_worst_contention(o.slowest);
    machine.set_model(o.model);
    machine.set_line_timing(line_timing(o));
    // Handed over in the order given on the command line, so the machine's i-th screen belongs to
    // screen_files[i].
    machine.take_screens_at(o.screen_frames);
    return -1;
}

// Serves tov on the cable until it goes or the run ends. -1, or the exit
// status; `note` says what the cable did.
int serve_cable(const Options& o, tov::zx::SpectrumPort& port, std::string& note) {
    using namespace tov;
    sim::CableListener listener;
    if (std::string e = listener.listen(o.listen); !e.empty()) return failed("cannot listen: " + e);
    std::printf("tov-zx: listening on %s\n", o.listen.c_str());
    // stdout is usually fully buffered when it goes to a pipe or a file. Without the flush, a
    // script waiting for this line before it starts tov would not see it while accept blocks.
    std::fflush(stdout);
    // Seconds become milliseconds in an int. The largest timeout, 86,400 s, gives 86,400,000,
    // which fits in 32 bits.
    if (std::string e = listener.accept(static_cast<int>(o.timeout_s) * 1000); !e.empty()) return failed(e);
    // The function passed in lets the port end the serving from the emulated side, for example at
    // the frame limit it was built with.
    const sim::CableEnd end = listener.serve(port, [&port] { return port.ended(); }, static_cast<int>(o.timeout_s) * 1000);
    listener.close();
    const sim::CableStats& s = listener.stats();
    // Written before the checks below, so main's closing line has the counts even when the cable
    // broke. If listen or accept fails, the note keeps the text main gave it.
    note = "cable version " + std::to_string(s.version) + ", " + std::to_string(s.port_ops) + " port operations, " +
           std::to_string(s.round_trips) + " round trips, " + std::to_string(port.counts().rollbacks) + " runs ahead undone";
    if (end == sim::CableEnd::broken) return failed("the cable broke: " + listener.error());
    if (end == sim::CableEnd::silent) return failed("tov sent nothing for " + std::to_string(o.timeout_s) + " s");
    return -1;
}

// The disks and the screens written at the run's end. The exit status.
int finish(const Options& o, tov::zx::Machine& machine, tov::zx::TrdosTrap& trdos, int status) {
    using namespace tov;
    // A failure here or below sets the status and goes on, so one file that cannot be written does
    // not cost the others. With no failure the status passed in is returned; a failure turns even
    // a halt or the frame limit into status 1.
    if (std::string e = trdos.save(); !e.empty()) status = failed(e);
    for (std::size_t i = 0; i < o.screen_files.size(); ++i) {
        const std::uint8_t* screen = machine.screen_taken(i);
        if (screen == nullptr) {
            status = failed(o.screen_files[i] + ": the run ended before frame " + std::to_string(o.screen_frames[i]));
        } else if (std::string e = zx::write_screen_png(screen, o.screen_files[i]); !e.empty()) {
            status = failed(e);
        }
    }
    // Taken from memory as it is now, at the run's end, unlike the screens above, which the
    // machine copied when their frames began.
    if (!o.screen.empty())
        if (std::string e = zx::write_screen_png(machine.screen(), o.screen); !e.empty()) status = failed(e);
    return status;
}

}  // namespace

// Goes from options to a ready machine, then the cable, then a run without it, then the files and
// the summary. Nothing is saved when the options or set_up fail, but once the run has begun,
// errors change the status without skipping the later stages.
int main(int argc, char** argv) {
    using namespace tov;
    Options o;
    if (int status = read_options(argc, argv, o); status >= 0) return status;
    zx::Machine machine(o.iface);
    zx::KeyScript keys;
    zx::TrdosTrap trdos;
    if (int status = set_up(o, machine, keys, trdos); status >= 0) return status;

    // 0 when there is no limit, which the loop below tests for. A frame counts as 69,888 T-states
    // whatever the model, so --run-frames=50 ends at T-state 3,494,400 on the 128K too.
    const std::uint64_t end_t = o.run_frames * zx::FRAME_T_STATES;
    zx::SpectrumPort port(machine, static_cast<std::uint32_t>(o.access_ns), end_t);
    // The machine has its own noise, set in set_up from the same seed; this is for the status
    // reads on tov's side. The line timing is likewise given to both, as lines cross in both
    // directions.
    if (o.noise) port.set_noise(o.noise_seed);
    port.set_line_timing(line_timing(o));
    zx::LineStats stats;
    port.set_stats(&stats);
    int status = EXIT_HALTED;
    std::string cable_note = "no PC on the cable";
    if (!o.listen.empty())
        if (int s = serve_cable(o, port, cable_note); s >= 0) status = s;
    // tov has gone (or never came): the PC's lines stay as it left them,
    // and the program runs on by itself to its end.
    if (machine.scouting()) machine.commit();
    // run_until stops at an instruction's end, so the count may pass end_t by a few T-states. With
    // no limit the run goes in slices of one frame until the program halts; one that does not halt
    // keeps this loop going.
    while (!machine.halted() && (end_t == 0 || machine.t_states() < end_t))
        machine.run_until(end_t == 0 ? machine.t_states() + zx::FRAME_T_STATES : end_t);
    // Replaces only the initial status, so an earlier cable failure is still reported as 1 when
    // the frame limit is reached.
    if (status == EXIT_HALTED && !machine.halted()) status = EXIT_FRAME_LIMIT;
    // Comes after the last instruction has run, so the disks include what the program wrote once
    // tov had gone.
    status = finish(o, machine, trdos, status);
    const std::uint64_t t = machine.t_states();
    std::printf("tov-zx: %s at T-state %llu (frame %llu), PC 0x%04X; %s; %llu TR-DOS calls (%llu T-states)\n",
                machine.halted() ? "halted" : "stopped", static_cast<unsigned long long>(t),
                static_cast<unsigned long long>(t / zx::FRAME_T_STATES), machine.reg(zx::Reg::pc), cable_note.c_str(),
                static_cast<unsigned long long>(trdos.calls()), static_cast<unsigned long long>(trdos.t_states()));
    if (o.stats) std::fputs(stats.report().c_str(), stdout);
    return status;
}
