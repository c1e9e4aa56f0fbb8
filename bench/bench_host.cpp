/*
 * Runs tov's main program against ports, a clock and a console made for measuring, and returns
 * what one transfer did or what it cost. record() drives it with the simulated cable through a
 * RecordingPort; a replay then needs both the operations and the number of key tests, because with
 * no script beside it that number decides when the console reports a key. run_timed() uses the
 * cable again, but the TimedPort's own time line decides when the peer steps. In both cable runs
 * the script is handed to the cable before the program starts, and its end makes the console
 * report the key.
 */
#include "bench/bench_host.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "host/process/clock.h"
#include "host/process/console.h"
#include "host/drives/files.h"
#include "images/image.h"
#include "link/frame.h"
#include "link/line.h"
#include "server/commands.h"
#include "server/program.h"
#include "sim/zx_exchanges.h"

namespace tov::bench {

bool read_options(int argc, char** argv, const char* usage, std::size_t most_arguments, BenchOptions& out) {
    enum Option { QUICK = 1, HELP };
    static const option options[] = {
        {"quick", no_argument, nullptr, QUICK},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the usage line says what is right
    for (int got; (got = ::getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        // --help and getopt's '?' for an unknown option both land here, so asking for help also
        // returns false.
        if (got != QUICK) {
            std::fprintf(stderr, "usage: %s\n", usage);
            return false;
        }
        out.quick = true;
    }
    // getopt_long leaves optind at the first argument that is not an option. The arguments are
    // appended, so `out` should come in empty.
    for (int i = optind; i < argc; ++i) out.arguments.emplace_back(argv[i]);
    if (out.arguments.size() > most_arguments) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return false;
    }
    return true;
}

namespace {
// Operations of the cable (PC port operations and, on the time line, the
// peer's looks) during which the line is quiet before the Spectrum's
// request: longer than the start-up pulse on the time line, so that the
// main loop turns before the request as it does when it waits for one.
constexpr std::uint64_t QUIET_BEFORE_REQUEST = 5000;
}  // namespace

// ---------------------------------------------------------------- ports

void RecordingPort::write_data(std::uint8_t value) {
    ops_.push_back(PortOp{'D', value});
    inner_.write_data(value);
}

void RecordingPort::write_control(std::uint8_t value) {
    ops_.push_back(PortOp{'C', value});
    inner_.write_control(value);
}

std::uint8_t RecordingPort::read_status() {
    // The read has to come before the note here, because the value to keep is the one the inner
    // port returns.
    std::uint8_t status = inner_.read_status();
    ops_.push_back(PortOp{'S', status});
    return status;
}

void ReplayPort::write_data(std::uint8_t value) {
    const PortOp* op = recorded_.take('D');
    // take() has already counted a mismatch when it returns nullptr, so only a differing value is
    // counted here and no operation counts twice.
    if (op != nullptr && op->value != value) recorded_.mismatch();
}

void ReplayPort::write_control(std::uint8_t value) {
    const PortOp* op = recorded_.take('C');
    if (op != nullptr && op->value != value) recorded_.mismatch();
}

std::uint8_t ReplayPort::read_status() {
    const PortOp* op = recorded_.take('S');
    // Once the replay has gone astray the program still gets a status, 0, and runs on; the
    // mismatch count tells that the run is void.
    return op != nullptr ? op->value : 0;
}

// Runs every peer step due up to now, including one due at this very moment. With steps of 100 ns
// and accesses of 30 ns, accesses at 0, 30, 60 and 90 share the step at 0, and the one at 120
// first runs the step at 100. After a long wait the loop makes up all the steps that fell within
// it.
void TimedPort::catch_up() {
    while (next_step_ns_ <= now_ns_) {
        status_ = cable_.read_status();  // one step of the peer
        next_step_ns_ += step_ns_;
    }
}

void TimedPort::write_data(std::uint8_t value) {
    // The steps already due must see the lines as they were before this write, so they run first.
    catch_up();
    cable_.write_data(value);
    now_ns_ += access_ns_;
}

void TimedPort::write_control(std::uint8_t value) {
    catch_up();
    cable_.write_control(value);
    now_ns_ += access_ns_;
}

std::uint8_t TimedPort::read_status() {
    catch_up();
    now_ns_ += access_ns_;
    // Gives the status kept by catch_up(). Reading the cable here would make the peer take an
    // extra step off the grid.
    return status_;
}

// ---------------------------------------------------------------- clock, console

void BenchClock::delay_ms(std::uint16_t ms) {
    if (ms == 0) return;
    delays.push_back(Delay{ops_now ? ops_now() : 0, ms});
    if (wait_ms) wait_ms(ms);
}

// A pause leaves no entry in `delays` and does not move the time line.
void BenchClock::pause_us(std::uint16_t) {}

host::TimeOfDay BenchClock::time_of_day() {
    static host::LinuxClock clock;
    return clock.time_of_day();
}

std::int32_t BenchClock::seconds() { return static_cast<std::int32_t>(std::time(nullptr)); }

BenchConsole::BenchConsole() : null_fd_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {
    out_ = std::make_unique<host::LinuxConsole>(null_fd_, null_fd_);
}

BenchConsole::~BenchConsole() {
    // The console uses the descriptor, so it goes first; left to the member's own destruction, it
    // would outlive the close below.
    out_.reset();
    if (null_fd_ >= 0) ::close(null_fd_);
}

void BenchConsole::clear_screen() { out_->clear_screen(); }
void BenchConsole::write(const char* bytes, std::size_t count) { out_->write(bytes, count); }

bool BenchConsole::key_waiting() {
    // Counted before `end` is asked, so that the current test is included: replaying a recording
    // of five key tests, the fifth one reports the key.
    ++key_tests;
    if (on_key_test) on_key_test();
    // Once pressed, the key stays pressed and `end` is not asked again.
    if (!pressed_ && end && end()) pressed_ = true;
    return pressed_;
}

int BenchConsole::read_key() { return ' '; }

// ---------------------------------------------------------------- transfers

std::vector<sim::Bytes> transfer_images(const Transfer& t) {
    std::vector<sim::Bytes> images;
    // The seed is fixed and runs on from file to file, so the files differ from each other but
    // each call builds the same set. spectrum_script() relies on this to compare with what
    // lay_out() wrote.
    std::uint32_t seed = 12345;
    for (int f = 0; f < t.files; ++f) {
        sim::Bytes data(256u * t.sectors);
        for (auto& b : data) {
            seed = seed * 1103515245u + 12345u;
            // Takes bits 16 to 23, since the low bits of such a generator repeat after short
            // periods. The first seed becomes 3554416254, which gives the byte 220.
            b = static_cast<std::uint8_t>(seed >> 16);
        }
        char name[16];  // "F" and three digits: the batches hold at most 128 files
        std::snprintf(name, sizeof name, "F%03d", f);
        images.push_back(sim::make_image(name, 'C', data));
    }
    return images;
}

void lay_out(const Transfer& t, const std::string& dir) {
    if (!t.to_spectrum) return;
    std::vector<sim::Bytes> images = transfer_images(t);
    for (int f = 0; f < t.files; ++f) {
        char name[16];
        // The name and the type letter must agree with those in transfer_images(). The three
        // digits make the order of names the order of the files, and the images that arrive are
        // compared in order.
        std::snprintf(name, sizeof name, "F%03d.$C", f);
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(images[f].data()), static_cast<std::streamsize>(images[f].size()));
    }
}

sim::Script spectrum_script(const Transfer& t, std::string& failure) {
    std::vector<sim::Bytes> images = transfer_images(t);
    // The script owns copies of the transfer and the images but refers to the caller's `failure`,
    // which must live until the script has ended.
    return [t, images, &failure](sim::Peer& peer) {
        peer.idle(QUIET_BEFORE_REQUEST);
        if (t.to_spectrum) {
            if (!sim::remote_command(peer, 'O', "*.*")) {
                failure = "the PC did not take the O command";
                return;
            }
            sim::FetchOutcome o = sim::receive_batch(peer);
            if (!o.failure.empty()) failure = o.failure;
            else if (o.images.size() != images.size()) failure = "the PC sent " + std::to_string(o.images.size()) + " files";
            else if (o.images != images) failure = "the images that came differ from the PC's files";
        } else {
            sim::SendOutcome o = sim::send_files(peer, images);
            if (!o.failure.empty()) failure = o.failure;
            else if (o.stored != t.files) failure = "the PC stored " + std::to_string(o.stored) + " files";
        }
    };
}

TovRun::TovRun(host::Port& port, host::Clock& clock, host::Console& console, host::Files& files, host::Shell& shell)
    : link(port, clock), session(link, {port, clock, console, files, shell}) {}

int TovRun::run() {
    char name[] = "tov";
    char* argv[] = {name, nullptr};
    return run_program(session, 1, argv);
}

namespace {
NoShell no_shell;
}  // namespace

std::unique_ptr<TovRun> make_tov_run(host::Port& port, host::Clock& clock, host::Console& console, host::Files& files) {
    return std::make_unique<TovRun>(port, clock, console, files, no_shell);
}

namespace {

std::unique_ptr<host::LinuxFiles> files_in(const std::string& dir, host::FileSteps& steps = host::linux_file_steps()) {
    auto files = std::make_unique<host::LinuxFiles>(steps);
    files->set_sync_on_close(false);
    files->start_in(dir);
    return files;
}
}  // namespace

Recording record(const Transfer& t, const std::string& dir) {
    Recording r;
    lay_out(t, dir);
    sim::Trace trace;
    trace.set_capacity(0);  // only the count of port operations is wanted
    sim::Cable cable(trace);
    RecordingPort port(cable);
    BenchClock clock;
    // The clock and the console note positions as counts of operations already made, so a delay
    // with at_op 10 came after the first ten and before the eleventh.
    clock.ops_now = [&] { return static_cast<std::uint64_t>(port.ops().size()); };
    BenchConsole console;
    console.end = [&] { return !cable.script_running(); };
    console.on_key_test = [&] { r.key_test_ops.push_back(port.ops().size()); };
    sim::CheckedSteps steps;
    auto linux_files = files_in(dir, steps);
    sim::FaultyFiles files(*linux_files, steps);
    auto tov = make_tov_run(port, clock, console, files);

    cable.run(spectrum_script(t, r.failure));
    tov->run();
    // Has to be asked before the cable is closed, while a script that is still running can be told
    // from one that finished.
    if (cable.script_running()) r.failure = "the program ended before the Spectrum was done";
    cable.close();
    if (!cable.script_error().empty()) r.failure = cable.script_error();

    r.ops = port.ops();
    r.delays = clock.delays;
    r.key_tests = console.key_tests;
    // The cable names things from the peer's side: what it received is what the PC sent, and the
    // other way round.
    r.pc_sent = cable.received();
    r.pc_received = cable.sent();
    for (std::size_t k = 0; k < sim::FILE_CALL_KINDS; ++k) r.file_calls[k] = files.calls(static_cast<sim::FileCall>(k));
    return r;
}

double replay_cpu_ns(host::Port& port, const Recording& r, const std::string& dir) {
    BenchClock clock;
    BenchConsole console;
    // No script runs here to say when the transfer is over, so the run ends at the same key test
    // as the recording did.
    console.end = [&] { return console.key_tests >= r.key_tests; };
    auto files = files_in(dir);
    auto tov = make_tov_run(port, clock, console, *files);
    // Everything is built by now, so only the program's run falls between the two clock readings.
    double start = thread_cpu_ns();
    tov->run();
    return thread_cpu_ns() - start;
}

Replay replay(const Recording& r, const std::string& dir) {
    Replay out;
    ReplayPort port(r.ops);
    out.cpu_ns = replay_cpu_ns(port, r, dir);
    out.mismatches = port.mismatches();
    // Needed beside the mismatches: a run that stops early may have none and still leave part of
    // the recording unplayed.
    out.finished = port.finished();
    return out;
}

double player_cpu_ns(const Recording& r) {
    ReplayPort replay_port(r.ops);
    // The calls go through the interface, as tov's do, so that their cost is part of what is
    // measured.
    host::Port& port = replay_port;
    std::uint32_t sink = 0;
    double start = thread_cpu_ns();
    for (const PortOp& op : r.ops) {
        if (op.kind == 'S') {
            sink += port.read_status();
        } else if (op.kind == 'D') {
            port.write_data(op.value);
        } else {
            port.write_control(op.value);
        }
    }
    double cpu = thread_cpu_ns() - start;
    // Testing the sum gives the status reads a use, so they cannot be optimised away. It comes
    // after the time is taken.
    if (replay_port.mismatches() != 0 || sink == 0xFFFFFFFF) std::fprintf(stderr, "tov-bench: the player went wrong\n");
    return cpu;
}

TimedRun run_timed(const Transfer& t, const std::string& dir, double access_ns, double step_ns) {
    TimedRun out;
    lay_out(t, dir);
    sim::Trace trace;
    trace.set_capacity(0);
    sim::Cable cable(trace);
    TimedPort port(cable, access_ns, step_ns);
    BenchClock clock;
    clock.wait_ms = [&](std::uint16_t ms) { port.wait_ns(ms * 1e6); };
    BenchConsole console;
    console.end = [&] { return !cable.script_running(); };
    std::vector<double> key_times;
    console.on_key_test = [&] { key_times.push_back(port.now_ns()); };
    auto files = files_in(dir);
    auto tov = make_tov_run(port, clock, console, *files);

    cable.run(spectrum_script(t, out.failure));
    tov->run();
    cable.close();
    if (!cable.script_error().empty()) out.failure = cable.script_error();
    // The span is the longest gap between two key tests in a row. Tests at 0, 5 and 905 ms give
    // gaps of 5 and 900 ms, so the span is 900 ms; with fewer than two tests it stays 0.
    for (std::size_t i = 1; i < key_times.size(); ++i)
        if (key_times[i] - key_times[i - 1] > out.span_ns) out.span_ns = key_times[i] - key_times[i - 1];
    return out;
}

double thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Time spent asleep or in other threads is not in this clock. A double holds whole nanoseconds
    // exactly up to 2^53, about 104 days of CPU time.
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

}  // namespace tov::bench
