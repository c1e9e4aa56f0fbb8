// tov-zx-bench: the Spectrum's own Z80 program in the emulated Spectrum
// (tov-zx) against the built tov on the virtual cable, beside the bench's
// Z80 model of the same transfers, in one run:
//
//  1. T-states per bit in each direction: the median interval between rises
//     of the sending side's clock (one rise per bit), beside the model's two
//     looks (bench_host.h: the model's look is half the bit time measured here).
//  2. A 64 KiB image (255 sectors) each way: fetched with the program's O
//     onto its TR-DOS disk, and sent from the disk with its S; the bytes per
//     second of emulated time (3.5 MHz, each PC port access 1 µs) from the
//     first clock rise of the request to the last, with and without the
//     time the TR-DOS calls took, beside the model's.
//  3. The program's slowest answers to the PC's lines, in tov's status
//     reads, beside tov's limit of 10,000 reads for a clock wait; and all
//     of it again for the fetch at the worst supported: every access to
//     0x4000-0x7FFF and every port access held up 6 T-states, the PC's
//     port at 0.25 µs an access (so that 10,000 reads are 2.5 ms), the
//     data line 2 µs after the clock.
//
// tov-zx runs with its hard defaults: a 128K's contention, the PC's data
// line 2 µs after its clock with 0.5 µs of slew, the modelled drive.
//
// Each transfer is checked: the file that arrived must be the one sent.
// Usage: tov-zx-bench [--quick] [PROGRAM.bin [EARLIER.bin]] (the program
// built beside it by default; with EARLIER.bin, an earlier build of it runs
// the same sessions and its figures stand in a column beside; --quick
// changes nothing, the runs are whole sessions)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "host/pure/trdos_image.h"
#include "link/line.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace {

using namespace tov;

constexpr double Z80_HZ = bench::Z80_HZ;
constexpr double MODEL_LOOK_T = bench::Z80_LOOK_T_STATES;
constexpr double MODEL_STEP_NS = bench::Z80_LOOK_NS;
constexpr double PORT_ACCESS_NS = 1000;
constexpr int SESSION_LIMIT_MS = 900'000;
// Frames of 69,888 T-states: the quit key once the transfer is surely
// over, and the bound of the run; the slowest timing takes about 2.5 times
// as long.
constexpr int QUIT_FRAME = 6000;
constexpr int SLOWEST_QUIT_FRAME = 12000;
constexpr int RUN_FRAMES = 14000;

const std::vector<std::string> ENV = test::child_environment({"LC_ALL=C.UTF-8"});

// The number just before `what` in `text`, or -1.
long long number_before(const std::string& text, const std::string& what) {
    const std::size_t at = text.find(what);
    if (at == std::string::npos) return -1;
    std::size_t from = at;
    while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9') --from;
    return from == at ? -1 : std::stoll(text.substr(from, at - from));
}

struct RealRun {
    std::string failure;
    long long pc_bit_t = 0, spectrum_bit_t = 0;   // median clock rise intervals
    long long first_rise = 0, last_rise = 0, trdos_t = 0;
    std::string slowest, slowest_in_handshake;   // tov-zx's lines of slowest answers
    long long slowest_reads = 0, slowest_in_handshake_reads = 0;
};

// Runs the program with `keys` against tov in the tree's pc/, with its a.trd as drive A.
RealRun run_session(const std::string& program, const test::TempTree& tree, const std::string& keys,
                    const std::vector<std::string>& options = {}) {
    RealRun r;
    tree.file("keys.txt", keys);
    std::vector<std::string> args = {"--bin=" + program,
                                     "--listen=" + tree.path("cable"),
                                     "--disk=" + tree.path("a.trd"),
                                     "--keys=" + tree.path("keys.txt"),
                                     "--run-frames=" + std::to_string(RUN_FRAMES),
                                     "--stats"};
    args.insert(args.end(), options.begin(), options.end());
    test::ChildProcess zx(TOV_ZX_BINARY, args, ENV, tree.root());
    if (!zx.wait_for_stdout("listening on")) {
        r.failure = "tov-zx did not listen: " + zx.err();
        return r;
    }
    test::ChildProcess pc(TOV_BINARY, {"--busy-poll", "--port=shm:" + tree.path("cable")}, ENV, tree.path("pc"));
    const test::ChildEnd end = zx.wait(SESSION_LIMIT_MS);
    pc.wait(SESSION_LIMIT_MS);
    const std::string& out = zx.out();
    if (!end.ended || end.exit_status != 0) {
        r.failure = "tov-zx ended with status " + std::to_string(end.exit_status) + ": " + out + zx.err();
        return r;
    }
    r.pc_bit_t = number_before(out, " T-states (median); Spectrum");
    r.spectrum_bit_t = number_before(out, " T-states (median); from");
    const std::size_t from = out.find("; from T-state ");
    if (from != std::string::npos) r.first_rise = std::atoll(out.c_str() + from + 15);
    const std::size_t to = out.find(" to ", from);
    if (to != std::string::npos) r.last_rise = std::atoll(out.c_str() + to + 4);
    r.trdos_t = number_before(out, " T-states)");
    auto list = [&out](const std::string& label, std::string& text, long long& first) {
        const std::size_t at = out.find(label);
        if (at == std::string::npos) return;
        text = out.substr(at + label.size(), out.find('\n', at) - at - label.size());
        first = std::atoll(text.c_str());
    };
    list("the slowest, in tov's status reads: ", r.slowest, r.slowest_reads);
    list("the slowest inside a handshake: ", r.slowest_in_handshake, r.slowest_in_handshake_reads);
    return r;
}

// The file `index` of the .trd in `bytes` as a Hobeta image.
sim::Bytes hobeta_of(const std::string& bytes, std::size_t index) {
    host::TrdosDisk disk;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (!host::read_image(host::ImageFormat::trd, data, bytes.size(), disk).empty() || index >= disk.count) return {};
    const host::TrdosFile& f = disk.files[index];
    sim::Bytes out(host::HOBETA_HEADER_SIZE);
    host::hobeta_header(f, out.data());
    out.insert(out.end(), data + f.offset, data + f.offset + f.sectors * host::TRDOS_SECTOR_SIZE);
    return out;
}

// The figures of one run: bit time, rates, time, TR-DOS time.
struct RunFigures {
    long long bit_t = 0;
    double rate = 0, cable_rate = 0, span_s = 0, trdos_s = 0;
};

RunFigures figures_of(const RealRun& r, long long bit_t, double bytes) {
    RunFigures f;
    f.bit_t = bit_t;
    f.span_s = static_cast<double>(r.last_rise - r.first_rise) / Z80_HZ;
    f.trdos_s = static_cast<double>(r.trdos_t) / Z80_HZ;
    f.rate = bytes / f.span_s;
    f.cable_rate = bytes / (f.span_s - f.trdos_s);
    return f;
}

void print_answers(const char* who, const RealRun& r) {
    std::printf("  %s's slowest answers to a change of the PC's lines, in tov's status reads:\n"
                "    inside a handshake (tov's clock wait gives up after %u): %s\n"
                "    of all (both sides' lines low is also the gap between frames): %s\n",
                who, unsigned{POLL_LIMIT}, r.slowest_in_handshake.c_str(), r.slowest.c_str());
    std::printf("  %s's slowest inside a handshake is %.1f%% of the clock wait\n", who,
                100.0 * static_cast<double>(r.slowest_in_handshake_reads) / POLL_LIMIT);
}

// `earlier` (with `earlier_bit_t`) is the earlier build's run, or nullptr.
void print_direction(const char* title, const bench::Transfer& t, const RealRun& r, long long bit_t,
                     const RealRun* earlier, long long earlier_bit_t, const test::TempTree& scratch) {
    const double bytes = static_cast<double>(t.image_bytes());
    const bench::TimedRun model = bench::run_timed(t, scratch.fresh("model"), PORT_ACCESS_NS, MODEL_STEP_NS);
    const double model_rate = model.failure.empty() ? bytes / (model.span_ns / 1e9) : 0;
    std::printf("\n%s\n", title);
    const bool failed = !r.failure.empty() || (earlier != nullptr && !earlier->failure.empty());
    if (failed) {
        if (!r.failure.empty()) std::printf("  the program: failed: %s\n", r.failure.c_str());
        if (earlier != nullptr && !earlier->failure.empty())
            std::printf("  the earlier program: failed: %s\n", earlier->failure.c_str());
        std::printf("  model: %.0f B/s%s\n", model_rate, model.failure.empty() ? "" : (" failed: " + model.failure).c_str());
        return;
    }
    const RunFigures now = figures_of(r, bit_t, bytes);
    const RunFigures before = earlier != nullptr ? figures_of(*earlier, earlier_bit_t, bytes) : RunFigures{};
    auto row = [earlier](const char* label, const char* format, double a, double b, const char* model_text) {
        std::printf("  %-38s", label);
        char cell[32];
        if (earlier != nullptr) {
            std::snprintf(cell, sizeof cell, format, b);
            std::printf(" %12s", cell);
        }
        std::snprintf(cell, sizeof cell, format, a);
        std::printf(" %12s %12s\n", cell, model_text);
    };
    char model_cell[3][32];
    std::snprintf(model_cell[0], sizeof model_cell[0], "%.0f", 2 * MODEL_LOOK_T);
    std::snprintf(model_cell[1], sizeof model_cell[1], "%.0f/s", model_rate);
    std::snprintf(model_cell[2], sizeof model_cell[2], "%.2fs", model.span_ns / 1e9);
    std::printf("  %-38s%s %12s %12s\n", "", earlier != nullptr ? "      earlier" : "", "program", "model");
    row("T-states per bit (sender's clock)", "%.0f", static_cast<double>(now.bit_t),
        static_cast<double>(before.bit_t), model_cell[0]);
    row("64 KiB image, bytes per second", "%.0f/s", now.rate, before.rate, model_cell[1]);
    row("  without the TR-DOS calls' time", "%.0f/s", now.cable_rate, before.cable_rate, "");
    row("  with the drive, of the cable alone", "%.2f", now.rate / now.cable_rate, before.rate / before.cable_rate, "");
    row("time of the request", "%.2fs", now.span_s, before.span_s, model_cell[2]);
    row("  of it in TR-DOS calls", "%.2fs", now.trdos_s, before.trdos_s, "");
    if (earlier != nullptr) print_answers("the earlier program", *earlier);
    print_answers("the program", r);
}

// All three sessions of the bench with one program: the fetch at the
// usual timing and at the slowest, and the send.
struct ProgramRuns {
    RealRun fetches[2];
    RealRun send;
};

// The image on the Spectrum's disk, sent with S: checked against what the PC stored.
RealRun run_send(const std::string& program, const sim::Bytes& image) {
    test::TempTree tree_from("tov-zx-bench-from");
    tree_from.dir("pc");
    std::vector<std::uint8_t> disk = host::empty_image(host::ImageFormat::trd, "bench");
    host::TrdosDisk catalogue;
    std::size_t index = 0;
    std::string e = host::read_image(host::ImageFormat::trd, disk.data(), disk.size(), catalogue);
    if (e.empty()) e = host::add_file(disk, catalogue, image.data(), image.size(), index);
    RealRun send;
    if (!e.empty()) {
        send.failure = "the disk: " + e;
        return send;
    }
    tree_from.file("a.trd", std::string(disk.begin(), disk.end()));
    send = run_session(program, tree_from, "50 s\n90 a\n100 s\n" + std::to_string(QUIT_FRAME) + " q\n");
    // tov names the file after its TR-DOS name; it is the only one.
    std::vector<std::string> got;
    for (const auto& entry : std::filesystem::directory_iterator(tree_from.path("pc")))
        got.push_back(tree_from.read("pc/" + entry.path().filename().string()));
    if (send.failure.empty() && (got.size() != 1 || sim::Bytes(got[0].begin(), got[0].end()) != image))
        send.failure = "the PC did not store the one file of the Spectrum's disk as it was";
    return send;
}

// The sizes of `program` and of the TTL variant beside it. False when the
// program is not there.
bool print_sizes(const char* what, const std::string& program) {
    std::error_code size_error;
    const auto program_bytes = std::filesystem::file_size(program, size_error);
    if (size_error) {
        std::fprintf(stderr, "tov-zx-bench: %s: %s\n", program.c_str(), size_error.message().c_str());
        return false;
    }
    std::printf("%s: %s, %ju bytes\n", what, program.c_str(), static_cast<std::uintmax_t>(program_bytes));
    const std::filesystem::path ttl = std::filesystem::path(program).parent_path() / "tovzx-ttl.bin";
    if (const auto ttl_bytes = std::filesystem::file_size(ttl, size_error); !size_error)
        std::printf("  its TTL variant: %s, %ju bytes\n", ttl.c_str(), static_cast<std::uintmax_t>(ttl_bytes));
    return true;
}

// To the Spectrum: the PC's F000.$C fetched with O onto an empty disk,
// at the machine's usual timing and at its slowest; from it: the same
// image on its disk, sent with S.
ProgramRuns run_program(const std::string& program, const bench::Transfer& to, const sim::Bytes& image,
                        int& failures) {
    ProgramRuns runs;
    for (int slowest = 0; slowest < 2; ++slowest) {
        test::TempTree tree("tov-zx-bench-to");
        tree.dir("pc");
        bench::lay_out(to, tree.path("pc"));
        RealRun& fetch = runs.fetches[slowest];
        // The program reads its disk's catalogue after the O key (nine
        // sectors in one call, up to 18 frames on the turning drive) and
        // only then asks for the mask.
        const std::string fetch_keys =
            "50 o\n80 \"*.$C\"\n110 ENTER\n" + std::to_string(slowest ? SLOWEST_QUIT_FRAME : QUIT_FRAME) + " q\n";
        fetch = run_session(program, tree, fetch_keys,
                            slowest ? std::vector<std::string>{"--slowest", "--access-ns=250"} : std::vector<std::string>{});
        if (fetch.failure.empty() && hobeta_of(tree.read("a.trd"), 0) != image)
            fetch.failure = "the file on the Spectrum's disk is not the PC's";
        failures += !fetch.failure.empty();
    }
    runs.send = run_send(program, image);
    failures += !runs.send.failure.empty();
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    bench::BenchOptions options;
    if (!bench::read_options(argc, argv, "tov-zx-bench [--quick] [PROGRAM.bin [EARLIER.bin]]", 2, options)) return 2;
    // Absolute: tov-zx runs in each session's own directory.
    for (std::string& a : options.arguments) a = std::filesystem::absolute(a).string();
    const std::string program = options.arguments.empty() ? TOV_ZX_PROGRAM : options.arguments[0];
    std::printf("tov-zx-bench: the Spectrum's program in tov-zx against the built tov (cable version 3, tov\n"
                "--busy-poll), each PC port access 1 us = 3.5 T-states, tov-zx's hard defaults (a 128K's\n"
                "contention, the PC's data line 2 us after its clock, a drive that turns at 300 rpm);\n"
                "the model: tov against a peer that looks at its lines every %.0f T-states\n",
                MODEL_LOOK_T);
    if (!print_sizes("the program", program)) return 1;
    if (options.arguments.size() > 1 && !print_sizes("the earlier program", options.arguments[1])) return 1;
    test::TempTree scratch("tov-zx-bench");
    const bench::Transfer to{"to Spectrum: 64 KiB image (255 s.)", true, 1, 255};
    const bench::Transfer from{"from Spectrum: 64 KiB image (255 s.)", false, 1, 255};
    const sim::Bytes image = bench::transfer_images(to)[0];
    int failures = 0;
    ProgramRuns runs = run_program(program, to, image, failures);
    ProgramRuns earlier_runs;
    const bool with_earlier = options.arguments.size() > 1;
    if (with_earlier) earlier_runs = run_program(options.arguments[1], to, image, failures);
    const ProgramRuns* e = with_earlier ? &earlier_runs : nullptr;

    print_direction("1. To the Spectrum (O, the file onto its disk)", to, runs.fetches[0], runs.fetches[0].pc_bit_t,
                    e ? &e->fetches[0] : nullptr, e ? e->fetches[0].pc_bit_t : 0, scratch);
    print_direction("2. From the Spectrum (S, a file of its disk)", from, runs.send, runs.send.spectrum_bit_t,
                    e ? &e->send : nullptr, e ? e->send.spectrum_bit_t : 0, scratch);
    print_direction("3. To the Spectrum at the worst supported (tov-zx --slowest: 6 T-states more on every access\n"
                    "   to 0x4000-0x7FFF and on every port access; --access-ns=250: the fastest PC, whose\n"
                    "   10,000 reads are 2.5 ms; the data line 2 us after the clock)",
                    to, runs.fetches[1], runs.fetches[1].pc_bit_t, e ? &e->fetches[1] : nullptr,
                    e ? e->fetches[1].pc_bit_t : 0, scratch);
    return failures == 0 ? 0 : 1;
}
