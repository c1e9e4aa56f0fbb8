// tov-idle-bench: what tov costs while it waits for the Spectrum, and how
// soon it answers a start request, with the idle rest and with --busy-poll.
//
// A. The built tov program on the virtual cable. This program is the peer:
//    it listens on a Unix socket, starts tov with --port=unix:PATH and plays
//    a simulated Spectrum (sim::Cable) behind the socket, one step per status
//    read. For the CPU share the line stays quiet; tov's time on the CPU is
//    read from /proc/PID/schedstat over a window after it has settled, and
//    its whole run from getrusage (wait4) when it has ended. For the answer
//    time the Spectrum raises a start request at random moments (each a
//    frame [SI, 0], which tov drops); the time from the moment it raised the
//    request to the arrival of tov's answer (its clock high) is taken.
// B. The same main loop and Linux clock in this process, on a port model:
//    both peer lines low, each access costing nothing (tov's own work) or a
//    busy microsecond (the accesses of a real port). The model raises its
//    start requests at exact moments, so the answer time is tov's alone.
//
// Usage: tov-idle-bench [--quick] [path of tov]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/process/clock.h"
#include "host/drives/files.h"
#include "link/frame.h"
#include "link/line.h"
#include "server/program.h"
#include "bench/bench_host.h"
#include "sim/cable.h"
#include "support/temp_tree.h"

#include <tovcable.h>

#ifndef TOV_BINARY
#define TOV_BINARY "tov"
#endif

namespace {

using namespace tov;

// How long tov may take to end after the space bar: END_LOOKS looks, END_LOOK_US apart.
constexpr int END_LOOKS = 500;
constexpr useconds_t END_LOOK_US = 10'000;

double now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Nanoseconds that process `pid` has run on a CPU, or -1.
double process_cpu_ns(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    unsigned long long ns = 0;
    int got = std::fscanf(f, "%llu", &ns);
    std::fclose(f);
    return got == 1 ? static_cast<double>(ns) : -1;
}

struct Latencies {
    std::vector<double> us;
    double max() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
    double median() const {
        if (us.empty()) return 0;
        std::vector<double> v = us;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
    std::size_t over(double bound_us) const {
        return static_cast<std::size_t>(std::count_if(us.begin(), us.end(), [&](double u) { return u > bound_us; }));
    }
};

// ---------------------------------------------------------------- A. the built program

struct BinaryRun {
    bool ok = false;
    std::string failure;
    double window_cpu_share = 0;   // of one core, over the quiet window
    double total_cpu_share = 0;    // getrusage of the whole run against its wall time
    double reads_per_second = 0;   // status reads over the quiet window
    Latencies answers;
};

// The peer's end of the socket, on libtovcable: it listens in a fresh
// directory and accepts one tov.
class SocketPeer {
public:
    SocketPeer() : dir_("tov-idle"), path_(dir_.path("cable")) {}
    ~SocketPeer() { tovcable_close(cable_); }
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;
    bool listen() {
        cable_ = tovcable_listen(path_.c_str(), nullptr, 0);
        return cable_ != nullptr;
    }
    bool accept(int timeout_ms) { return tovcable_accept(cable_, timeout_ms) == TOVCABLE_OK; }
    const std::string& path() const { return path_; }
    tovcable* cable() const { return cable_; }

private:
    tov::test::TempTree dir_;
    std::string path_;
    tovcable* cable_ = nullptr;
};

// Serves the connection until `until_ns` or until tov closes it. Raises a
// start request at each moment that `next_request` gives (0: none) and notes
// how long tov took to answer it. Returns false when tov went away.
struct Serving {
    sim::Cable& cable;
    tovcable* peer;
    std::uint64_t reads = 0;
    bool closed = false;

    bool serve(double until_ns, std::mt19937* random, Latencies* answers) {
        const double gap_min_ns = 250e6, gap_max_ns = 600e6;
        double request_at = random != nullptr ? now_ns() + gap_min_ns : 0;
        double raised_at = 0;
        bool raised = false, answered = false;
        for (;;) {
            double now = now_ns();
            if (now >= until_ns) return true;
            if (random != nullptr && !raised && now >= request_at) {
                cable.queue_send(sim::Bytes{0x0F, 0x00});
                raised = true;
                answered = false;
                raised_at = now;
            }
            if (raised && answered && !cable.peer_busy()) {
                raised = false;
                std::uniform_real_distribution<double> gap(gap_min_ns, gap_max_ns);
                request_at = now_ns() + gap(*random);
            }
            double wake = std::min(until_ns, random != nullptr && !raised ? request_at : until_ns);
            tovcable_operation op{};
            const int result = tovcable_next(peer, &op, static_cast<int>(std::ceil(std::max(0.0, wake - now) / 1e6)));
            if (result == TOVCABLE_TIMEOUT) continue;
            if (result != TOVCABLE_OK) {
                closed = result == TOVCABLE_ENDED;
                return false;
            }
            if (op.kind == TOVCABLE_WRITE_DATA) {
                cable.write_data(op.value);
                if (raised && !answered && op.value == PC_CLOCK) {
                    answered = true;
                    if (answers != nullptr) answers->us.push_back((now_ns() - raised_at) / 1000);
                }
            } else if (op.kind == TOVCABLE_WRITE_CONTROL) {
                cable.write_control(op.value);
            } else if (op.kind == TOVCABLE_READ_STATUS) {
                tovcable_answer(peer, cable.read_status(), 0);
                ++reads;
            }
        }
    }
};

// Starts `tov` with `args`, its standard input `keys_in` and its output
// thrown away. The child's pid, or -1.
pid_t start_tov(const std::string& tov, std::vector<std::string>& args, int keys_in) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(keys_in, STDIN_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(tov.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Serves tov until it has settled, then for the measured window: its CPU
// share and the pace of its status reads go into `run`. False when the
// connection ended.
bool measure_window(Serving& serving, pid_t pid, bool busy_poll, double settle_s, double window_s, bool answers,
                    BinaryRun& run) {
    std::mt19937 random(busy_poll ? 2 : 1);
    if (!serving.serve(now_ns() + settle_s * 1e9, nullptr, nullptr)) return false;
    double cpu0 = process_cpu_ns(pid), t0 = now_ns();
    std::uint64_t reads0 = serving.reads;
    bool alive = serving.serve(t0 + window_s * 1e9, answers ? &random : nullptr, &run.answers);
    double cpu1 = process_cpu_ns(pid), t1 = now_ns();
    run.window_cpu_share = (cpu1 - cpu0) / (t1 - t0);
    run.reads_per_second = static_cast<double>(serving.reads - reads0) / ((t1 - t0) / 1e9);
    return alive;
}

// Waits for tov to end, and kills it when it does not in time: its wait
// status and its resource use. False when it had to be killed.
bool await_end(pid_t pid, int& status, rusage& usage) {
    pid_t ended = 0;
    for (int look = 0; look < END_LOOKS && ended == 0; ++look) {
        ended = ::wait4(pid, &status, WNOHANG, &usage);
        if (ended == 0) ::usleep(END_LOOK_US);
    }
    if (ended != 0) return true;
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
    return false;
}

BinaryRun run_binary(const std::string& tov, bool busy_poll, double settle_s, double window_s, bool answers) {
    BinaryRun run;
    SocketPeer peer;
    if (!peer.listen()) {
        run.failure = "cannot listen on " + peer.path();
        return run;
    }
    // tov reads keys only from a terminal (on a pipe it runs unattended), so
    // the space bar that ends it comes through a pseudo-terminal.
    int keys[2];  // the terminal's tov end, and the end that types
    if (::openpty(&keys[1], &keys[0], nullptr, nullptr, nullptr) != 0) {
        run.failure = "no pseudo-terminal";
        return run;
    }
    ::fcntl(keys[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(keys[1], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args = {tov, "--port=unix:" + peer.path()};
    if (busy_poll) args.emplace_back("--busy-poll");
    double started = now_ns();
    pid_t pid = start_tov(tov, args, keys[0]);
    ::close(keys[0]);
    if (pid < 0 || !peer.accept(10'000)) {
        run.failure = "tov did not connect (is " + tov + " built?)";
        if (pid > 0) ::kill(pid, SIGKILL);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        ::close(keys[1]);
        return run;
    }

    sim::Cable cable;
    Serving serving{cable, peer.cable(), 0, false};
    bool alive = measure_window(serving, pid, busy_poll, settle_s, window_s, answers, run);
    // The space bar ends tov; serve on until it has closed the connection.
    if (::write(keys[1], " ", 1) != 1) run.failure = "cannot press the space bar";
    if (alive) serving.serve(now_ns() + 5e9, nullptr, nullptr);
    ::close(keys[1]);
    int status = 0;
    rusage usage{};
    if (!await_end(pid, status, usage)) run.failure = "tov did not end on the space bar";
    double wall = now_ns() - started;
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e9 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e3;
    run.total_cpu_share = cpu / wall;
    if (!alive && !serving.closed) run.failure = "the connection failed";
    else if (!alive) run.failure = "tov closed the connection early";
    else if (run.failure.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        run.failure = "tov did not end with status 0";
    run.ok = run.failure.empty();
    return run;
}

// ---------------------------------------------------------------- B. the loop in this process

// Both peer lines low; each access busy for `access_ns`. When armed, raises
// a start request at a set moment and drops it once the PC answered.
class ModelPort : public host::Port {
public:
    explicit ModelPort(double access_ns) : access_ns_(access_ns) {}
    void write_data(std::uint8_t value) override {
        busy();
        if (raised_ && !answered_ && value == PC_CLOCK) {
            answered_ = true;
            answers.us.push_back((now_ns() - request_at_) / 1000);
        }
    }
    void write_control(std::uint8_t) override { busy(); }
    std::uint8_t read_status() override {
        busy();
        if (request_at_ > 0 && !raised_ && (access_ns_ > 0 ? last_ns_ : now_ns()) >= request_at_) raised_ = true;
        return raised_ && !answered_ ? PEER_CLOCK : 0;
    }
    // Raises the next request `after_ns` from now, once the last was answered.
    void next_request(double after_ns) {
        request_at_ = now_ns() + after_ns;
        raised_ = answered_ = false;
    }
    bool answered() const { return answered_; }
    Latencies answers;

private:
    void busy() {
        if (access_ns_ <= 0) return;
        double until = now_ns() + access_ns_;
        while ((last_ns_ = now_ns()) < until) {
        }
    }
    double access_ns_;
    double request_at_ = 0;
    double last_ns_ = 0;
    bool raised_ = false, answered_ = false;
};

// Ends the program's loop at a set time; raises the model's requests.
class TimedConsole : public host::Console {
public:
    TimedConsole(double end_ns, ModelPort& port, bool requests) : end_ns_(end_ns), port_(port), requests_(requests) {}
    void clear_screen() override {}
    void write(const char*, std::size_t) override {}
    // The first request is raised once the loop runs, each later one once the
    // last was answered.
    bool key_waiting() override {
        if (requests_ && (key_tests_++ == 0 || port_.answered())) port_.next_request(gap());
        return now_ns() >= end_ns_;
    }
    int read_key() override { return ' '; }

private:
    double gap() {
        std::uniform_real_distribution<double> d(20e6, 60e6);
        return d(random_);
    }
    double end_ns_;
    ModelPort& port_;
    bool requests_;
    std::uint64_t key_tests_ = 0;
    std::mt19937 random_{7};
};

struct NoShell : host::Shell {
    int run(const char*) override { return -1; }
};

struct ModelRun {
    double cpu_share = 0;
    Latencies answers;
};

ModelRun run_model(double access_ns, bool busy_poll, double seconds, bool requests) {
    ModelPort port(access_ns);
    host::LinuxClock clock(busy_poll);
    double start = now_ns();
    TimedConsole console(start + seconds * 1e9, port, requests);
    host::LinuxFiles files;
    NoShell shell;
    bench::TovRun tov(port, clock, console, files, shell);
    double cpu0 = thread_cpu_ns();
    tov.run();
    ModelRun run;
    run.cpu_share = (thread_cpu_ns() - cpu0) / (now_ns() - start);
    run.answers = port.answers;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    tov::bench::BenchOptions options;
    if (!tov::bench::read_options(argc, argv, "tov-idle-bench [--quick] [path of tov]", 1, options)) return 2;
    const bool quick = options.quick;
    const std::string tov = options.arguments.empty() ? std::string(TOV_BINARY) : options.arguments[0];
    const double window = quick ? 3 : 5;
    const double answer_window = quick ? 8 : 15;
    int failures = 0;

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("tov-idle-bench%s: the idle main loop rests %u us after each turn once %u turns in a row\n"
                "brought no start request; --busy-poll keeps it polling without rest.\n"
                "(machine: %ld processors, load average %.1f while measuring)\n",
                quick ? " (quick)" : "", IDLE_PAUSE_US, IDLE_TURNS_BEFORE_PAUSE, ::sysconf(_SC_NPROCESSORS_ONLN),
                load[0]);

    std::printf("\nA. The built tov (%s) on the virtual cable, the simulated Spectrum behind the socket\n", tov.c_str());
    std::printf("   %-12s %14s %14s %14s   %s\n", "loop", "CPU, quiet", "CPU, whole run", "status reads",
                "start request to answer");
    for (bool busy : {false, true}) {
        BinaryRun quiet = run_binary(tov, busy, 1.0, window, false);
        BinaryRun asked = run_binary(tov, busy, 1.0, answer_window, true);
        const char* name = busy ? "--busy-poll" : "resting";
        if (!quiet.ok || !asked.ok) {
            std::printf("   %-12s failed: %s\n", name, (quiet.ok ? asked.failure : quiet.failure).c_str());
            ++failures;
            continue;
        }
        std::printf("   %-12s %12.1f %% %12.1f %% %12.0f/s   max %.0f us, median %.0f us, %zu requests, %zu over 1 ms\n",
                    name, quiet.window_cpu_share * 100, quiet.total_cpu_share * 100, quiet.reads_per_second,
                    asked.answers.max(), asked.answers.median(), asked.answers.us.size(), asked.answers.over(1000));
    }
    std::printf("   (CPU: tov's own time on a processor, as a share of one core: over %.0f s of a quiet line after\n"
                "   it settled, and from getrusage over its whole run. Each status read is a round trip on the\n"
                "   socket. The answer time runs from the moment the Spectrum raised its request to the arrival\n"
                "   of tov's clock-high write, and includes a socket round trip or two.)\n",
                window);

    std::printf("\nB. The same main loop and Linux clock in this process, on a port model with both peer lines low\n");
    std::printf("   %-12s %-24s %12s   %s\n", "loop", "port access", "CPU", "start request to answer");
    for (double access : {0.0, 1000.0}) {
        for (bool busy : {false, true}) {
            ModelRun quiet = run_model(access, busy, window / 2, false);
            ModelRun asked = run_model(access, busy, answer_window / 2, true);
            std::printf("   %-12s %-24s %10.2f %%   max %.0f us, median %.0f us, %zu requests, %zu over 1 ms\n",
                        busy ? "--busy-poll" : "resting", access == 0 ? "free (tov's own work)" : "1 us, busy (a real port)",
                        quiet.cpu_share * 100, asked.answers.max(), asked.answers.median(), asked.answers.us.size(),
                        asked.answers.over(1000));
        }
    }
    std::printf("   (A resting turn looks at the line with one listen poll, 3 port accesses, and then rests %u us;\n"
                "   a turn that polls without rest is 30 listen polls, 90 accesses.)\n",
                IDLE_PAUSE_US);
    return failures == 0 ? 0 : 1;
}
