// tov-cable-bench: the built tov on the versions and transports of the
// virtual cable side by side in one run: version 1 (unix:, one round trip
// per status read), version 2 (unix2: and tcp2:, leases) and version 3
// (shm:, leases and plans through shared memory) and version 4 (unix4: and
// tcp4:, leases and plans on the socket).
//
//  1. The drain window before a batch: from the moment tov has taken the
//     Spectrum's D command to the end of its announcement frame.
//  2. A 64 KiB image each way (255 sectors), beside the Z80-timed model of
//     the real wire (a 3.5 MHz Spectrum that looks at its lines every
//     Z80_LOOK_T_STATES, bench_host.h; PC port accesses of 1 µs).
//  3. Resting: tov and tov-peer's CPU share while the Spectrum keeps its
//     lines low, and the time tov takes to answer a start request raised
//     after its idle loop has begun to rest.
//  4. A busy machine: whole sessions of tov and tov-peer pinned to two CPUs,
//     alone, two at once, and one beside a busy process (versions 2 and 3).
//  5. scripts/demo: its whole time and the longest pause in its output.
//
// Each figure is measured RUNS times (3 by default) and given as the median
// and the range. For 1, 2 and 3's answers this program is the peer:
// tov-peer's simulated cable and Spectrum code behind a socket
// (sim::CableListener), with tov started as a child.
// Usage: tov-cable-bench [--quick] [--only=FIGURE,...] [RUNS], the figures
// named drain, transfer, rest, start, busy and demo.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_host.h"
#include "bench/cable_contention.h"
#include "bench/children.h"
#include "sim/cable.h"
#include "sim/peer_socket.h"
#include "sim/zx_exchanges.h"
#include "support/temp_tree.h"

namespace {

using namespace tov;
using SteadyClock = std::chrono::steady_clock;

constexpr double STEP_NS = bench::Z80_LOOK_NS;
constexpr double REAL_PORT_ACCESS_NS = 1000;
constexpr int SESSION_LIMIT_MS = 600'000;

double now_s() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }

// A kind of virtual cable: tov's --port prefix, and whether the peer
// listens on TCP (on a free port of the loopback address) rather than on a
// socket path.
struct CableKind {
    const char* prefix;
    bool tcp = false;
};
constexpr CableKind UNIX_1{"unix:"}, UNIX_2{"unix2:"}, SHM{"shm:"}, UNIX_4{"unix4:"}, TCP_2{"tcp2:", true},
    TCP_4{"tcp4:", true};
// The kinds that every figure compares, and those of the transfers.
constexpr CableKind VERSIONS[] = {UNIX_1, UNIX_2, SHM};
constexpr CableKind TRANSFER_CABLES[] = {UNIX_1, UNIX_2, TCP_2, SHM, UNIX_4, TCP_4};

// A simulated cable that notes the moments of a start request and of tov's answer.
class TimedCable : public sim::Cable {
public:
    // The next frame's start request is to be timed (called by the script,
    // which runs in turns with the cable).
    void arm() { armed_ = true; }
    std::uint8_t read_status() override {
        std::uint8_t status = Cable::read_status();
        if (armed_ && status == sim::LINE_CLOCK && raised_at_ == 0) raised_at_ = now_s();
        return status;
    }
    void write_data(std::uint8_t value) override {
        if (armed_ && value == 2 && raised_at_ != 0) {
            answers_us.push_back((now_s() - raised_at_) * 1e6);
            raised_at_ = 0;
            armed_ = false;
        }
        Cable::write_data(value);
    }
    std::vector<double> answers_us;

private:
    bool armed_ = false;
    double raised_at_ = 0;
};

// tov started on a cable of `kind` (at `dir`/cable, or on TCP), served by
// `script` on `cable`. False when the session could not be set up.
bool serve_tov(const CableKind& kind, const std::string& dir, sim::Cable& cable, sim::Script script) {
    sim::CableListener listener;
    const std::string path = dir + "/cable";
    if (!listener.listen(kind.tcp ? "tcp:0" : path).empty()) return false;
    // tcp:127.0.0.1:PORT as tov names it: 127.0.0.1:PORT after the prefix.
    const std::string where = kind.tcp ? listener.address().substr(4) : path;
    pid_t tov = bench::start_child(TOV_BINARY, {std::string("--port=") + kind.prefix + where}, dir);
    if (tov < 0 || !listener.accept(20'000).empty()) {
        bench::finish_child(tov);
        return false;
    }
    cable.trace().set_capacity(0);
    cable.run(std::move(script));
    listener.serve(cable, [&cable] { return !cable.script_running(); }, SESSION_LIMIT_MS);
    cable.close();
    bench::finish_child(tov);
    return cable.script_error().empty();
}

double drain_window_s(const CableKind& kind, const std::string& dir) {
    double taken = 0, announced = 0;
    sim::Cable cable;
    bool ok = serve_tov(kind, dir, cable, [&](sim::Peer& peer) {
        if (!sim::remote_command(peer, 'D', "")) return;
        taken = now_s();
        if (peer.receive(sim::SPECTRUM_WAIT)) announced = now_s();
    });
    return ok && announced > 0 ? announced - taken : -1;
}

double transfer_s(const CableKind& kind, const bench::Transfer& t, const std::string& dir, std::string& failure) {
    bench::lay_out(t, dir);
    double begun = 0, ended = 0;
    sim::Script inner = bench::spectrum_script(t, failure);
    sim::Cable cable;
    bool ok = serve_tov(kind, dir, cable, [&](sim::Peer& peer) {
        begun = now_s();
        inner(peer);
        ended = now_s();
    });
    if (!ok && failure.empty()) failure = "the session broke";
    return ended - begun;
}

struct Tour {
    double seconds = -1;
    double longest_pause = 0;
    bool ok = false;
};

// scripts/demo as a user runs it: its time from its first line ("tov demo
// in ...", after the build) to its end, and the longest time between two
// lines of its output.
Tour demo_tour() {
    Tour tour;
    const std::string command = std::string("cd '") + TOV_SOURCE_DIR + "' && scripts/demo 2>&1";
    std::FILE* demo = ::popen(command.c_str(), "r");
    if (demo == nullptr) return tour;
    char line[4096];
    double begun = 0, last = 0;
    for (int lines = 0; lines < 100'000 && std::fgets(line, sizeof line, demo) != nullptr; ++lines) {
        const double now = now_s();
        if (begun == 0 && std::strncmp(line, "tov demo in ", 12) == 0) begun = last = now;
        if (begun == 0) continue;
        tour.longest_pause = std::max(tour.longest_pause, now - last);
        last = now;
    }
    const int status = ::pclose(demo);
    if (begun != 0) tour.seconds = now_s() - begun;
    tour.ok = begun != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return tour;
}

struct Rest {
    double tov_share = -1, peer_share = -1;
};

// tov-peer keeping its lines low for ever, the built tov resting against it.
Rest resting(const CableKind& kind, const std::string& dir, double window_s) {
    Rest rest;
    const std::string cable = dir + "/cable";
    pid_t peer = bench::start_child(TOV_PEER_BINARY, {"--listen=" + cable, "--timeout=3600", "idle:1000000000"}, dir);
    bench::await_path(cable);
    pid_t tov = bench::start_child(TOV_BINARY, {std::string("--port=") + kind.prefix + cable}, dir);
    ::usleep(1'000'000);  // past the busy turns at the start
    const double t0 = now_s(), tov0 = bench::process_cpu_ns(tov), peer0 = bench::process_cpu_ns(peer);
    ::usleep(static_cast<useconds_t>(window_s * 1e6));
    const double t1 = now_s(), tov1 = bench::process_cpu_ns(tov), peer1 = bench::process_cpu_ns(peer);
    if (tov0 >= 0 && tov1 >= 0) rest.tov_share = (tov1 - tov0) / 1e9 / (t1 - t0);
    if (peer0 >= 0 && peer1 >= 0) rest.peer_share = (peer1 - peer0) / 1e9 / (t1 - t0);
    bench::finish_child(tov);
    bench::finish_child(peer);
    return rest;
}

// Start requests raised while tov rests: the time from the answer that shows
// the request to the arrival of tov's answering clock.
std::vector<double> answer_times_us(const CableKind& kind, const std::string& dir, int requests) {
    TimedCable cable;
    std::mt19937 random(4711);
    serve_tov(kind, dir, cable, [&](sim::Peer& peer) {
        for (int i = 0; i < requests; ++i) {
            // 100 busy turns of 90 operations after a frame, then resting
            // turns of 3: the request comes in the rest.
            std::uniform_int_distribution<int> extra(300, 1500);
            peer.idle(10'000 + static_cast<std::uint64_t>(extra(random)));
            cable.arm();
            peer.send(sim::Bytes{sim::P_SI, 0x00});  // a frame that tov drops
        }
    });
    return cable.answers_us;
}

// Figures of several runs: the median and the range.
struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double median() const {
        if (values.empty()) return -1;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double low() const { return values.empty() ? -1 : *std::min_element(values.begin(), values.end()); }
    double high() const { return values.empty() ? -1 : *std::max_element(values.begin(), values.end()); }
    // "1.23 (1.20-1.31)" with `scale` and `decimals`.
    std::string text(double scale = 1, int decimals = 2) const {
        char out[80];
        if (values.size() < 2)
            std::snprintf(out, sizeof out, "%.*f", decimals, median() * scale);
        else
            std::snprintf(out, sizeof out, "%.*f (%.*f-%.*f)", decimals, median() * scale, decimals, low() * scale,
                          decimals, high() * scale);
        return out;
    }
};

// Ratios run by run: a[i] / b[i].
Figures ratio(const Figures& a, const Figures& b) {
    Figures r;
    for (std::size_t i = 0; i < a.values.size() && i < b.values.size(); ++i)
        r.add(b.values[i] > 0 ? a.values[i] / b.values[i] : -1);
    return r;
}

constexpr const char* USAGE = "tov-cable-bench [--quick] [--only=FIGURE,...] [RUNS] (figures: drain,transfer,rest,start,busy,demo)";
constexpr std::string_view FIGURES[] = {"drain", "transfer", "rest", "start", "busy", "demo"};

// A fresh directory for each session of the run.
class Scratch {
public:
    std::string fresh() {
        std::string dir = tree_.path("run" + std::to_string(run_++));
        std::system(("mkdir -p '" + dir + "'").c_str());
        return dir;
    }

private:
    test::TempTree tree_;
    int run_ = 0;
};

void drain_figure(int runs, Scratch& scratch) {
    Figures drain[std::size(VERSIONS)];
    for (int r = 0; r < runs; ++r)
        for (std::size_t k = 0; k < std::size(VERSIONS); ++k) drain[k].add(drain_window_s(VERSIONS[k], scratch.fresh()));
    std::printf("Drain window before a batch (1,350,000 port operations), ms:\n");
    for (std::size_t k = 0; k < std::size(VERSIONS); ++k)
        std::printf("  %-7s %s\n", VERSIONS[k].prefix, drain[k].text(1e3, 1).c_str());
}

void transfer_figure(int runs, Scratch& scratch) {
    std::printf("\nA 64 KiB image (255 sectors) each way, s:\n");
    constexpr std::size_t KINDS = std::size(TRANSFER_CABLES);
    for (bool to_spectrum : {true, false}) {
        bench::Transfer t{to_spectrum ? "to the Spectrum (O, drain included)" : "from the Spectrum", to_spectrum, 1, 255};
        bench::TimedRun model = bench::run_timed(t, scratch.fresh(), REAL_PORT_ACCESS_NS, STEP_NS);
        Figures m, seconds[KINDS];
        std::string failures;
        for (int r = 0; r < runs; ++r) {
            m.add(model.span_ns / 1e9);
            for (std::size_t k = 0; k < KINDS; ++k) {
                std::string failure;
                seconds[k].add(transfer_s(TRANSFER_CABLES[k], t, scratch.fresh(), failure));
                if (!failure.empty()) failures += std::string("  ") + TRANSFER_CABLES[k].prefix + " failed: " + failure;
            }
        }
        std::printf("  %s%s\n    Z80 model %.2f\n", t.title.c_str(), failures.c_str(), m.median());
        for (std::size_t k = 0; k < KINDS; ++k)
            std::printf("    %-7s %s, / model %s\n", TRANSFER_CABLES[k].prefix, seconds[k].text().c_str(),
                        ratio(seconds[k], m).text(1, 3).c_str());
    }
}

void rest_figure(int runs, bool quick, Scratch& scratch) {
    const double window = quick ? 2.0 : 5.0;
    std::printf("\nResting (tov-peer idle, %.0f s window): CPU share of a core, %%\n", window);
    for (const CableKind& kind : VERSIONS) {
        Figures tov, peer;
        for (int r = 0; r < runs; ++r) {
            Rest rest = resting(kind, scratch.fresh(), window);
            tov.add(rest.tov_share);
            peer.add(rest.peer_share);
        }
        std::printf("  %-7s tov %s  tov-peer %s\n", kind.prefix, tov.text(100).c_str(), peer.text(100).c_str());
    }
}

void start_figure(int runs, bool quick, Scratch& scratch) {
    const int requests = quick ? 8 : 32;
    std::printf("\nStart requests raised while tov rests (%d a run): time to tov's answering clock, µs\n", requests);
    for (const CableKind& kind : VERSIONS) {
        Figures median, longest;
        for (int r = 0; r < runs; ++r) {
            std::vector<double> us = answer_times_us(kind, scratch.fresh(), requests);
            std::sort(us.begin(), us.end());
            if (us.empty()) continue;
            median.add(us[us.size() / 2]);
            longest.add(us.back());
        }
        std::printf("  %-7s median %s, longest %s\n", kind.prefix, median.text(1, 0).c_str(), longest.text(1, 0).c_str());
    }
}

void busy_figure(int runs, bool quick, Scratch& scratch) {
    const std::string cpus = bench::two_cpus();
    const std::size_t bytes = quick ? 8 * 1024 : 32 * 1024;
    std::printf("\nA busy machine: sessions sending %zu KiB to tov, tov and tov-peer pinned to CPUs %s, s\n",
                bytes / 1024, cpus.c_str());
    for (const CableKind& kind : {UNIX_2, SHM}) {
        if (cpus.empty()) break;
        Figures alone, together, beside;
        bool ok = true;
        for (int r = 0; r < runs; ++r) {
            bench::Contention c = bench::contention(kind.prefix, scratch.fresh(), cpus, bytes);
            ok = ok && c.ok;
            alone.add(c.alone_s);
            together.add(std::max(c.together_s[0], c.together_s[1]));
            beside.add(c.beside_busy_s);
        }
        std::printf("  %-7s alone %s, two at once (the slower) %s, beside a busy process %s%s\n", kind.prefix,
                    alone.text().c_str(), together.text().c_str(), beside.text().c_str(), ok ? "" : "  (a session failed)");
        std::printf("          two at once / alone %s, beside a busy process / alone %s\n",
                    ratio(together, alone).text(1, 2).c_str(), ratio(beside, alone).text(1, 2).c_str());
    }
}

void demo_figure() {
    std::printf("\nscripts/demo, from its first line to its end:\n");
    Tour tour = demo_tour();
    std::printf("  %.2f s in all, longest pause between two lines %.2f s%s\n", tour.seconds, tour.longest_pause,
                tour.ok ? "" : "  (the demo failed)");
}

// Takes --only=LIST out of the arguments into `chosen`. False on a figure
// that does not exist.
bool take_figures(int argc, char** argv, std::vector<char*>& args, std::vector<std::string>& chosen) {
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || std::strncmp(argv[i], "--only=", 7) != 0) {
            args.push_back(argv[i]);
            continue;
        }
        std::string_view list = argv[i] + 7;
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            const std::string_view figure = list.substr(at, comma - at);
            if (std::find(std::begin(FIGURES), std::end(FIGURES), figure) == std::end(FIGURES)) return false;
            chosen.emplace_back(figure);
            at = comma + 1;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // --only=LIST picks figures; the other options are the benchmarks' own.
    std::vector<std::string> chosen;
    std::vector<char*> args;
    if (!take_figures(argc, argv, args, chosen)) {
        std::fprintf(stderr, "usage: %s\n", USAGE);
        return 2;
    }
    auto wants = [&](const char* figure) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), figure) != chosen.end();
    };
    bench::BenchOptions options;
    if (!bench::read_options(static_cast<int>(args.size()), args.data(), USAGE, 1, options)) return 2;
    const bool quick = options.quick;
    const int runs = options.arguments.empty() ? (quick ? 1 : 3) : std::max(1, std::atoi(options.arguments[0].c_str()));
    Scratch scratch;

    std::printf("tov on the virtual cable: version 1 (unix:, a round trip per status read), version 2\n"
                "(unix2:, tcp2:, leases), version 3 (shm:, shared memory and plans) and version 4\n"
                "(unix4:, tcp4:, plans on the socket); %d run%s, each figure the median (and the range)\n\n",
                runs, runs == 1 ? "" : "s");
    if (wants("drain")) drain_figure(runs, scratch);
    if (wants("transfer")) transfer_figure(runs, scratch);
    if (wants("rest")) rest_figure(runs, quick, scratch);
    if (wants("start")) start_figure(runs, quick, scratch);
    if (wants("busy")) busy_figure(runs, quick, scratch);
    if (wants("demo")) demo_figure();
    return 0;
}
