// Host services for the benchmarks, and the transfers they measure.
//
// A transfer is the whole tov program (run_program) serving one request of
// the simulated Spectrum: files sent by mask (the O command) or a batch the
// Spectrum sends. It runs three ways:
//  - recorded: against the simulated cable with a peer that answers at once;
//    every port operation and the status value each read returned are kept;
//  - replayed: against a port that plays the recorded status values back and
//    checks that every write is the recorded one. tov is deterministic, so it
//    does exactly the same work again, but no simulated peer runs beside it:
//    the CPU time of a replay is tov's own (plus the player's, measured
//    apart);
//  - timed: against the simulated cable whose peer looks at the lines on a
//    fixed grid of Z80 T-states, while each PC port access costs a set time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "link/line_link.h"
#include "server/session.h"
#include "sim/cable.h"
#include "sim/doubles/faulty_files.h"

namespace tov::bench {

// One port operation as the PC made it: 'S' (a status read and the value it
// returned), 'D' or 'C' (a data or control write and its value).
struct PortOp {
    std::uint8_t kind;
    std::uint8_t value;
};

// Keeps every operation on the way to another port.
class RecordingPort : public host::Port {
public:
    explicit RecordingPort(host::Port& inner) : inner_(inner) {}
    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;
    const std::vector<PortOp>& ops() const { return ops_; }

private:
    host::Port& inner_;
    std::vector<PortOp> ops_;
};

// A recording played back in order. Each operation takes the next recorded
// one; every operation that differs from it (another kind, another written
// value, or one past the recording's end) counts as a mismatch.
class RecordedOps {
public:
    explicit RecordedOps(const std::vector<PortOp>& ops) : ops_(ops) {}
    // The next recorded operation, taken; nullptr, with a mismatch counted,
    // when it is of another kind or the recording has ended.
    const PortOp* take(char kind) {
        if (next_ >= ops_.size()) {
            ++mismatches_;
            return nullptr;
        }
        const PortOp& op = ops_[next_++];
        if (op.kind != kind) {
            ++mismatches_;
            return nullptr;
        }
        return &op;
    }
    // A write whose value differs from the one recorded.
    void mismatch() { ++mismatches_; }
    // Passes over the recorded operations of `kind` that come next.
    void skip(char kind) {
        while (next_ < ops_.size() && ops_[next_].kind == kind) ++next_;
    }
    std::uint64_t mismatches() const { return mismatches_; }
    bool finished() const { return next_ == ops_.size(); }

private:
    const std::vector<PortOp>& ops_;
    std::size_t next_ = 0;
    std::uint64_t mismatches_ = 0;
};

// Plays recorded status values back and checks every write.
class ReplayPort : public host::Port {
public:
    explicit ReplayPort(const std::vector<PortOp>& ops) : recorded_(ops) {}
    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;
    std::uint64_t mismatches() const { return recorded_.mismatches(); }
    bool finished() const { return recorded_.finished(); }

private:
    RecordedOps recorded_;
};

// The simulated cable on a time line. Each PC port access takes
// `access_ns`; the peer looks at the lines (one step of the cable's peer)
// every `step_ns`, on a fixed grid. A status read sees the peer's lines as its
// last step left them; the peer sees a PC write at its next step.
class TimedPort : public host::Port {
public:
    TimedPort(sim::Cable& cable, double access_ns, double step_ns)
        : cable_(cable), access_ns_(access_ns), step_ns_(step_ns) {}
    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;
    // Lets the PC's time pass without port accesses (a delay).
    void wait_ns(double ns) { now_ns_ += ns; }
    double now_ns() const { return now_ns_; }

private:
    void catch_up();
    sim::Cable& cable_;
    double access_ns_;
    double step_ns_;
    double now_ns_ = 0;
    double next_step_ns_ = 0;
    std::uint8_t status_ = 0;
};

// A clock that never sleeps: delays and pauses are noted (with the count of
// port operations before them, from `ops_now`) or handed to `wait_ms`, and
// the time of day comes from the machine.
class BenchClock : public host::Clock {
public:
    std::function<std::uint64_t()> ops_now;           // may be empty
    std::function<void(std::uint16_t ms)> wait_ms;    // may be empty
    struct Delay {
        std::uint64_t at_op;
        std::uint16_t ms;
    };
    std::vector<Delay> delays;

    void delay_ms(std::uint16_t ms) override;
    void pause_us(std::uint16_t us) override;
    host::TimeOfDay time_of_day() override;
    std::int32_t seconds() override;
};

// Writes through to a console on /dev/null (so that tov's console output
// costs what it costs), and reports the space bar once `end` says so; notes
// each key test, one per turn of the main loop.
class BenchConsole : public host::Console {
public:
    BenchConsole();
    ~BenchConsole() override;
    std::function<bool()> end;
    std::function<void()> on_key_test;  // may be empty
    std::uint64_t key_tests = 0;

    void clear_screen() override;
    void write(const char* bytes, std::size_t count) override;
    bool key_waiting() override;
    int read_key() override;

private:
    int null_fd_;
    std::unique_ptr<host::Console> out_;
    bool pressed_ = false;
};

// A command interpreter that starts nothing.
struct NoShell : host::Shell {
    int run(const char*) override { return -1; }
};

// The Z80 model of the Spectrum: a 3.5 MHz Z80 that looks at its lines on a
// fixed grid and reacts at each look, so that a bit takes two looks when the
// PC answers in time. The look is half the bit time of the Spectrum's own
// program (spectrum/) as tov-zx-bench measures it cycle by cycle in the
// emulated Spectrum: 134 T-states a bit to the Spectrum and 142 from it, 138
// on average. (The model first assumed 55 T-states a look.)
inline constexpr double Z80_HZ = 3.5e6;
inline constexpr double Z80_LOOK_T_STATES = 69;
inline constexpr double Z80_LOOK_NS = Z80_LOOK_T_STATES / Z80_HZ * 1e9;

// One request of the Spectrum.
struct Transfer {
    std::string title;
    bool to_spectrum;  // true: the O command; false: a batch the Spectrum sends
    int files;
    int sectors;       // of each file image
    // Bytes of the file images: headers and sectors.
    std::uint64_t image_bytes() const { return std::uint64_t(files) * (17 + 256u * sectors); }
};

// The images of a transfer, the same on every call.
std::vector<sim::Bytes> transfer_images(const Transfer& t);
// Lays out the PC files of an O transfer in `dir`.
void lay_out(const Transfer& t, const std::string& dir);
// The Spectrum's side of the transfer; `failure` is set when it went wrong.
sim::Script spectrum_script(const Transfer& t, std::string& failure);

// The whole program on one set of services: the link over the port and a
// session, made before a run so that the making is not timed.
struct TovRun {
    TovRun(host::Port& port, host::Clock& clock, host::Console& console, host::Files& files, host::Shell& shell);
    // Runs the program as "tov" with no arguments. Returns its exit status.
    int run();

    LineLink link;
    Session session;
};
// A TovRun on the heap (its session holds the 64 KiB transfer buffer),
// with a command interpreter that never starts.
std::unique_ptr<TovRun> make_tov_run(host::Port& port, host::Clock& clock, host::Console& console, host::Files& files);

struct Recording {
    std::vector<PortOp> ops;
    std::vector<BenchClock::Delay> delays;
    std::uint64_t key_tests = 0;
    std::vector<std::uint64_t> key_test_ops;  // port operations at each key test
    std::vector<sim::Bytes> pc_sent;          // payloads of the frames the PC sent
    std::vector<sim::SentFrame> pc_received;  // the frames the peer sent (wire bytes)
    std::array<std::uint64_t, sim::FILE_CALL_KINDS> file_calls{};
    std::string failure;
};

// Runs a transfer against the simulated cable with a peer that answers at
// once, in the empty directory `dir`.
Recording record(const Transfer& t, const std::string& dir);

struct Replay {
    double cpu_ns = 0;       // CPU time of the run
    std::uint64_t mismatches = 0;
    bool finished = false;
};

// Replays a recording; the PC files (for an O transfer) or an empty
// directory (for a batch from the Spectrum) are in `dir`.
Replay replay(const Recording& r, const std::string& dir);

// CPU time of replaying a recording through `port`, which plays the recorded
// status values back.
double replay_cpu_ns(host::Port& port, const Recording& r, const std::string& dir);

// CPU time of playing the recording through the port interface alone.
double player_cpu_ns(const Recording& r);

struct TimedRun {
    double span_ns = 0;      // the turn of the main loop that served the request
    std::string failure;
};

// Runs a transfer on the time line (see TimedPort) in the empty directory `dir`.
TimedRun run_timed(const Transfer& t, const std::string& dir, double access_ns, double step_ns);

// This thread's CPU time in nanoseconds.
double thread_cpu_ns();

// The benchmarks' command line: --quick, then at most `most_arguments`
// arguments. Reads it with getopt_long; on a mistake (or --help) prints
// `usage` on stderr and returns false.
struct BenchOptions {
    bool quick = false;
    std::vector<std::string> arguments;
};
bool read_options(int argc, char** argv, const char* usage, std::size_t most_arguments, BenchOptions& out);

}  // namespace tov::bench
