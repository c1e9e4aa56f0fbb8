// tov-cable-bench: the built tov on the virtual cable, version 1 (one round
// trip per status read) beside version 2 (leases), in one run.
//
//  1. The drain window before a batch: from the moment tov has taken the
//     Spectrum's D command to the end of its announcement frame.
//  2. A 64 KiB image each way (255 sectors), beside the Z80-timed model of
//     the real wire (a 3.5 MHz Spectrum that looks at its lines every
//     Z80_LOOK_T_STATES, bench_host.h; PC port accesses of 1 µs).
//  3. scripts/demo (on version 2): its whole time and the longest pause in
//     its output.
//  4. Resting: tov and tov-peer's CPU share while the Spectrum keeps its
//     lines low, and the time tov takes to answer a start request raised
//     after its idle loop has begun to rest.
//
// For 1, 2 and 4's answers this program is the peer: tov-peer's simulated
// cable and Spectrum code behind a socket (sim::CableListener), with tov
// started as a child. Usage: tov-cable-bench [--quick]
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
#include <vector>

#include "bench/bench_host.h"
#include "sim/cable.h"
#include "sim/peer_socket.h"
#include "sim/zx_exchanges.h"
#include "support/temp_tree.h"

#ifndef TOV_BINARY
#define TOV_BINARY "tov"
#endif
#ifndef TOV_PEER_BINARY
#define TOV_PEER_BINARY "tov-peer"
#endif

extern char** environ;

namespace {

using namespace tov;
using SteadyClock = std::chrono::steady_clock;

constexpr double STEP_NS = bench::Z80_LOOK_NS;
constexpr double REAL_PORT_ACCESS_NS = 1000;
constexpr int SESSION_LIMIT_MS = 600'000;

double now_s() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }

// Starts `program` with `args` in `dir`; standard input from /dev/null,
// standard output and error into `out_fd` (or /dev/null when -1).
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& dir, int out_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void finish(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Nanoseconds that process `pid` has run on a CPU, or -1.
double process_cpu_ns(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    if (f == nullptr) return -1;
    unsigned long long ns = 0;
    int got = std::fscanf(f, "%llu", &ns);
    std::fclose(f);
    return got == 1 ? static_cast<double>(ns) : -1;
}

std::string port_option(int version, const std::string& path) {
    return (version == 2 ? "--port=unix2:" : "--port=unix:") + path;
}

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

// tov started on the cable at `dir`/cable, served by `script` on `cable`.
// False when the session could not be set up.
bool serve_tov(int version, const std::string& dir, sim::Cable& cable, sim::Script script) {
    sim::CableListener listener;
    const std::string path = dir + "/cable";
    if (!listener.listen(path).empty()) return false;
    pid_t tov = start(TOV_BINARY, {port_option(version, path)}, dir);
    if (tov < 0 || !listener.accept(20'000).empty()) {
        finish(tov);
        return false;
    }
    cable.trace().set_capacity(0);
    cable.run(std::move(script));
    listener.serve(cable, [&cable] { return !cable.script_running(); }, SESSION_LIMIT_MS);
    cable.close();
    finish(tov);
    return cable.script_error().empty();
}

double drain_window_s(int version, const std::string& dir) {
    double taken = 0, announced = 0;
    sim::Cable cable;
    bool ok = serve_tov(version, dir, cable, [&](sim::Peer& peer) {
        if (!sim::remote_command(peer, 'D', "")) return;
        taken = now_s();
        if (peer.receive(sim::SPECTRUM_WAIT)) announced = now_s();
    });
    return ok && announced > 0 ? announced - taken : -1;
}

double transfer_s(int version, const bench::Transfer& t, const std::string& dir, std::string& failure) {
    bench::lay_out(t, dir);
    double begun = 0, ended = 0;
    sim::Script inner = bench::spectrum_script(t, failure);
    sim::Cable cable;
    bool ok = serve_tov(version, dir, cable, [&](sim::Peer& peer) {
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
Rest resting(int version, const std::string& dir, double window_s) {
    Rest rest;
    const std::string cable = dir + "/cable";
    pid_t peer = start(TOV_PEER_BINARY, {"--listen=" + cable, "--timeout=3600", "idle:1000000000"}, dir);
    for (int look = 0; look < 2000 && ::access(cable.c_str(), F_OK) != 0; ++look) ::usleep(1000);
    pid_t tov = start(TOV_BINARY, {port_option(version, cable)}, dir);
    ::usleep(1'000'000);  // past the busy turns at the start
    const double t0 = now_s(), tov0 = process_cpu_ns(tov), peer0 = process_cpu_ns(peer);
    ::usleep(static_cast<useconds_t>(window_s * 1e6));
    const double t1 = now_s(), tov1 = process_cpu_ns(tov), peer1 = process_cpu_ns(peer);
    if (tov0 >= 0 && tov1 >= 0) rest.tov_share = (tov1 - tov0) / 1e9 / (t1 - t0);
    if (peer0 >= 0 && peer1 >= 0) rest.peer_share = (peer1 - peer0) / 1e9 / (t1 - t0);
    finish(tov);
    finish(peer);
    return rest;
}

// Start requests raised while tov rests: the time from the answer that shows
// the request to the arrival of tov's answering clock.
std::vector<double> answer_times_us(int version, const std::string& dir, int requests) {
    TimedCable cable;
    std::mt19937 random(4711);
    serve_tov(version, dir, cable, [&](sim::Peer& peer) {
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

}  // namespace

int main(int argc, char** argv) {
    bench::BenchOptions options;
    if (!bench::read_options(argc, argv, "tov-cable-bench [--quick]", 0, options)) return 2;
    const bool quick = options.quick;
    test::TempTree scratch;
    int run = 0;
    auto fresh = [&] {
        std::string dir = scratch.path("run" + std::to_string(run++));
        std::system(("mkdir -p '" + dir + "'").c_str());
        return dir;
    };

    std::printf("tov on the virtual cable: version 1 (a round trip per status read) and version 2 (leases)\n\n");
    const double drain1 = drain_window_s(1, fresh()), drain2 = drain_window_s(2, fresh());
    std::printf("Drain window before a batch (1,350,000 port operations):\n");
    std::printf("  version 1  %9.3f s\n  version 2  %9.3f s  (%.0f times faster)\n\n", drain1, drain2,
                drain2 > 0 ? drain1 / drain2 : 0.0);

    std::printf("A 64 KiB image (255 sectors) each way:\n");
    std::printf("  %-32s %11s %11s %11s %13s %13s\n", "", "Z80 model", "version 1", "version 2", "v2 / model",
                "v1 / v2");
    for (bool to_spectrum : {true, false}) {
        bench::Transfer t{to_spectrum ? "to the Spectrum (O, drain included)" : "from the Spectrum", to_spectrum, 1, 255};
        bench::TimedRun model = bench::run_timed(t, fresh(), REAL_PORT_ACCESS_NS, STEP_NS);
        std::string f1, f2;
        const double v1 = transfer_s(1, t, fresh(), f1), v2 = transfer_s(2, t, fresh(), f2);
        const double m = model.span_ns / 1e9;
        std::printf("  %-32s %10.2fs %10.2fs %10.2fs %12.3f %12.1f%s%s\n", t.title.c_str(), m, v1, v2, v2 / m, v1 / v2,
                    f1.empty() ? "" : ("  v1 failed: " + f1).c_str(), f2.empty() ? "" : ("  v2 failed: " + f2).c_str());
    }

    std::printf("\nscripts/demo (version 2), from its first line to its end:\n");
    Tour tour = demo_tour();
    std::printf("  %.2f s in all, longest pause between two lines %.2f s%s\n", tour.seconds, tour.longest_pause,
                tour.ok ? "" : "  (the demo failed)");

    const double window = quick ? 2.0 : 5.0;
    std::printf("\nResting (tov-peer idle, %.0f s window): CPU share of a core\n", window);
    for (int version : {1, 2}) {
        Rest rest = resting(version, fresh(), window);
        std::printf("  version %d  tov %5.2f %%  tov-peer %5.2f %%\n", version, rest.tov_share * 100,
                    rest.peer_share * 100);
    }
    const int requests = quick ? 8 : 32;
    std::printf("\nStart requests raised while tov rests (%d): time to tov's answering clock\n", requests);
    for (int version : {1, 2}) {
        std::vector<double> us = answer_times_us(version, fresh(), requests);
        std::sort(us.begin(), us.end());
        if (us.empty()) {
            std::printf("  version %d  no answers\n", version);
            continue;
        }
        std::printf("  version %d  median %4.0f µs, longest %4.0f µs (%zu answers)\n", version, us[us.size() / 2],
                    us.back(), us.size());
    }
    return 0;
}
