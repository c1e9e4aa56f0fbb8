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
// Usage: tov-zx-bench [--quick] [PROGRAM.bin] (the program built beside it
// by default; --quick changes nothing, the runs are whole sessions)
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

void print_direction(const char* title, const bench::Transfer& t, const RealRun& r, long long bit_t,
                     const test::TempTree& scratch) {
    const double bytes = static_cast<double>(t.image_bytes());
    const bench::TimedRun model = bench::run_timed(t, scratch.fresh("model"), PORT_ACCESS_NS, MODEL_STEP_NS);
    const double model_rate = model.failure.empty() ? bytes / (model.span_ns / 1e9) : 0;
    std::printf("\n%s\n", title);
    if (!r.failure.empty()) {
        std::printf("  the program: failed: %s\n", r.failure.c_str());
        std::printf("  model: %.0f B/s%s\n", model_rate, model.failure.empty() ? "" : (" failed: " + model.failure).c_str());
        return;
    }
    const double span_s = static_cast<double>(r.last_rise - r.first_rise) / Z80_HZ;
    const double cable_s = span_s - static_cast<double>(r.trdos_t) / Z80_HZ;
    std::printf("  %-38s %12s %12s\n", "", "program", "model");
    std::printf("  %-38s %12lld %12.0f\n", "T-states per bit (sender's clock)", bit_t, 2 * MODEL_LOOK_T);
    std::printf("  %-38s %10.0f/s %10.0f/s\n", "64 KiB image, bytes per second", bytes / span_s, model_rate);
    std::printf("  %-38s %10.0f/s %12s\n", "  without the TR-DOS calls' time", bytes / cable_s, "");
    std::printf("  %-38s %11.2fs %11.2fs\n", "time of the request", span_s, model.span_ns / 1e9);
    std::printf("  %-38s %11.2fs %12s\n", "  of it in TR-DOS calls", static_cast<double>(r.trdos_t) / Z80_HZ, "");
    std::printf("  the Spectrum's slowest answers to a change of the PC's lines, in tov's status reads:\n"
                "    inside a handshake (tov's clock wait gives up after %u): %s\n"
                "    of all (both sides' lines low is also the gap between frames): %s\n",
                unsigned{POLL_LIMIT}, r.slowest_in_handshake.c_str(), r.slowest.c_str());
    std::printf("  the slowest inside a handshake is %.1f%% of the clock wait\n",
                100.0 * static_cast<double>(r.slowest_in_handshake_reads) / POLL_LIMIT);
}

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

}  // namespace

int main(int argc, char** argv) {
    bench::BenchOptions options;
    if (!bench::read_options(argc, argv, "tov-zx-bench [--quick] [PROGRAM.bin]", 1, options)) return 2;
    const std::string program = options.arguments.empty() ? TOV_ZX_PROGRAM : options.arguments[0];
    std::printf("tov-zx-bench: the Spectrum's program in tov-zx against the built tov (cable version 3, tov\n"
                "--busy-poll), each PC port access 1 us = 3.5 T-states, tov-zx's hard defaults (a 128K's\n"
                "contention, the PC's data line 2 us after its clock, a drive that turns at 300 rpm);\n"
                "the model: tov against a peer that looks at its lines every %.0f T-states\n",
                MODEL_LOOK_T);
    std::error_code size_error;
    const auto program_bytes = std::filesystem::file_size(program, size_error);
    if (size_error) {
        std::fprintf(stderr, "tov-zx-bench: %s: %s\n", program.c_str(), size_error.message().c_str());
        return 1;
    }
    std::printf("the program: %s, %ju bytes\n", program.c_str(), static_cast<std::uintmax_t>(program_bytes));
    const std::filesystem::path ttl = std::filesystem::path(program).parent_path() / "tovzx-ttl.bin";
    if (const auto ttl_bytes = std::filesystem::file_size(ttl, size_error); !size_error)
        std::printf("the TTL variant: %s, %ju bytes\n", ttl.c_str(), static_cast<std::uintmax_t>(ttl_bytes));
    test::TempTree scratch("tov-zx-bench");
    int failures = 0;

    // To the Spectrum: the PC's F000.$C fetched with O onto an empty disk,
    // at the machine's usual timing and at its slowest.
    const bench::Transfer to{"to Spectrum: 64 KiB image (255 s.)", true, 1, 255};
    const sim::Bytes image = bench::transfer_images(to)[0];
    RealRun fetches[2];
    for (int slowest = 0; slowest < 2; ++slowest) {
        test::TempTree tree("tov-zx-bench-to");
        tree.dir("pc");
        bench::lay_out(to, tree.path("pc"));
        RealRun& fetch = fetches[slowest];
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
    print_direction("1. To the Spectrum (O, the file onto its disk)", to, fetches[0], fetches[0].pc_bit_t, scratch);

    // From the Spectrum: the same image on its disk, sent with S.
    const bench::Transfer from{"from Spectrum: 64 KiB image (255 s.)", false, 1, 255};
    const RealRun send = run_send(program, image);
    failures += !send.failure.empty();
    print_direction("2. From the Spectrum (S, a file of its disk)", from, send, send.spectrum_bit_t, scratch);
    print_direction("3. To the Spectrum at the worst supported (tov-zx --slowest: 6 T-states more on every access\n"
                    "   to 0x4000-0x7FFF and on every port access; --access-ns=250: the fastest PC, whose\n"
                    "   10,000 reads are 2.5 ms; the data line 2 us after the clock)",
                    to, fetches[1], fetches[1].pc_bit_t, scratch);
    return failures == 0 ? 0 : 1;
}
