// The built tov as a service, asked to end with SIGTERM in every state of a
// session (idle, receiving into a directory and into an image, draining the
// line before a batch, sending, waiting for a peer that does not answer), on
// every version of the virtual cable, with the Spectrum silent from then on.
// tov ends in order, with its end line and status 0, without one more port
// operation: the exchange under way runs out its time-outs against a quiet
// port, at the processor's speed. A file that was acknowledged stays whole,
// and the one under way is under no name at all.
//
// The stop falls at a counted status read (no lease reaches over it), and the
// peer waits until tov has taken the signal before it answers that read, so
// that every run stops at the same point of the session.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/drives/staged_files.h"
#include "host/pure/trdos_image.h"
#include "host/ports/stopping_port.h"
#include "host/process/no_shell.h"
#include "link/line_link.h"
#include "server/program.h"
#include "server/session.h"
#include "sim/cable.h"
#include "sim/peer_socket.h"
#include "sim/zx_exchanges.h"
#include "support/child_process.h"
#include "support/disk_fixture.h"
#include "support/sim_fixture.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});

// Whether `pid` still has `signal` pending, from /proc/PID/status.
bool signal_pending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if ((mask >> (signal - 1)) & 1) return true;
    }
    return false;
}

// The Spectrum behind the socket: the simulated cable, until the status read
// `stop_at`, at which it sends tov SIGTERM, waits until tov has taken it and
// answers (or, mute, answers only once the test lets it, after tov ended).
// From then on it is silent, and counts what tov still does.
class StoppingSpectrum : public sim::LeasingPort {
public:
    explicit StoppingSpectrum(sim::Cable& cable) : cable_(cable) {}

    void write_data(std::uint8_t value) override {
        if (stopped_) {
            ++after_;
            return;
        }
        cable_.write_data(value);
    }
    void write_control(std::uint8_t value) override {
        if (stopped_) {
            ++after_;
            return;
        }
        cable_.write_control(value);
    }
    std::uint8_t read_status() override {
        if (stopped_) {
            ++after_;
            return 0;
        }
        if (++reads_ != stop_at_) return cable_.read_status();
        while (pid == 0) std::this_thread::yield();
        ::kill(pid, SIGTERM);
        // A bounded look, never a timed wait: tov takes the signal at once.
        for (long i = 0; i < 100'000'000 && signal_pending(pid, SIGTERM); ++i) std::this_thread::yield();
        stopped_ = true;
        while (mute && !let_answer) std::this_thread::yield();
        return cable_.read_status();
    }
    std::uint32_t lease() const override {
        if (stopped_ || stop_at_ <= reads_) return 0;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(cable_.lease(), stop_at_ - reads_ - 1));
    }
    void pass(std::uint32_t reads, std::uint32_t writes) override {
        reads_ += reads;
        cable_.pass(reads, writes);
    }

    // The stop falls `reads` status reads from now (called from the script,
    // in turn with tov's operations).
    void stop_in(std::uint64_t reads) { stop_at_ = reads_ + reads; }

    bool stopped() const { return stopped_; }
    std::uint64_t operations_after() const { return after_; }
    std::atomic<pid_t> pid{0};
    bool mute = false;
    std::atomic<bool> let_answer{false};

private:
    sim::Cable& cable_;
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<std::uint64_t> stop_at_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> after_{0};
};

sim::Bytes pattern(std::size_t n, unsigned seed) {
    sim::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
    return b;
}

// Status reads after the start of a file that reach into its second block
// (a block takes about 6,000).
constexpr std::uint64_t INTO_THE_SECOND_BLOCK = 9'000;

// Status reads from the start into the idle loop's rest (it rests after 100
// turns without a request, some 6,000 reads in).
constexpr std::uint64_t IDLE_READS = 7'000;

const sim::Bytes FIRST = sim::make_image("FIRST", 'C', pattern(300, 1));
const sim::Bytes SECOND = sim::make_image("SECOND", 'C', pattern(4 * 256, 2));

enum class State { idle, mute, receiving, receiving_image, draining, sending };

struct Case {
    const char* name;
    State state;
};

// What the Spectrum does before it falls silent; `side` places the stop.
template <typename Side>
void spectrum(sim::Peer& peer, State state, Side& side) {
    switch (state) {
    case State::idle:
    case State::mute: side.stop_in(IDLE_READS); return;
    case State::receiving:
    case State::receiving_image: {
        sim::SendOptions options;
        // The first file is acknowledged; the stop falls in the second.
        options.stored = [&side](int count) {
            if (count == 1) side.stop_in(INTO_THE_SECOND_BLOCK);
        };
        sim::send_files(peer, {FIRST, SECOND}, options);
        return;
    }
    case State::draining:
        sim::remote_command(peer, 'O', "*.*");
        side.stop_in(2'000);
        sim::receive_batch(peer);
        return;
    case State::sending: {
        sim::remote_command(peer, 'O', "*.*");
        std::optional<sim::Bytes> announcement;
        for (int i = 0; i < 4 && !(announcement && sim::is_announcement(*announcement)); ++i) announcement = peer.receive();
        if (!announcement) return;
        side.stop_in(INTO_THE_SECOND_BLOCK);
        sim::receive_announced_batch(peer, *announcement, sim::DEFAULT_WAIT);
        return;
    }
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The first file whole under its name, the second under none, nothing hidden.
void expect_first_file_only(const std::string& dir, const std::string& where) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    ASSERT_EQ(names, std::vector<std::string>{"FIRST___.$C"}) << where;
    EXPECT_EQ(read_file(fs::path(dir) / names[0]), std::string(FIRST.begin(), FIRST.end())) << where;
}

void expect_image_holds_first_file_only(const std::string& path, const std::string& where) {
    const std::string bytes = read_file(path);
    host::TrdosDisk disk;
    ASSERT_EQ(host::read_image(host::ImageFormat::scl, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), disk),
              "")
        << where;
    std::size_t live = 0;
    for (std::size_t i = 0; i < disk.count; ++i) live += disk.files[i].deleted ? 0 : 1;
    ASSERT_EQ(live, 1u) << where;
    EXPECT_EQ(std::string(disk.files[0].name.begin(), disk.files[0].name.begin() + 5), "FIRST") << where;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        EXPECT_FALSE(host::is_temp_name(entry.path().filename().string())) << where << ": " << entry.path();
}

constexpr int STOP_GUARD_MS = 120'000;

void stop_in(const Case& c, const std::string& scheme) {
    const std::string where = std::string(c.name) + " on " + scheme;
    test::TempTree tree;
    const std::string served = tree.path("served");
    fs::create_directory(served);
    if (c.state == State::sending || c.state == State::draining) {
        tree.file("served/ONE.TXT", std::string(700, 'a'));
        tree.file("served/TWO.TXT", std::string(900, 'b'));
    }
    sim::Cable cable;
    StoppingSpectrum side(cable);
    side.mute = c.state == State::mute;
    cable.run([&](sim::Peer& peer) { spectrum(peer, c.state, side); });

    sim::CableListener listener;
    ASSERT_EQ(listener.listen(tree.path("cable")), "") << where;
    std::thread serving([&] {
        if (listener.accept(60'000).empty()) listener.serve(side, [] { return false; }, 60'000);
    });
    std::vector<std::string> args = {"--service", "--port=" + scheme + ":" + tree.path("cable")};
    if (c.state == State::receiving_image) args.push_back("--drive=C=" + served + "/disk.scl");
    test::ChildProcess tov(TOV, args, UTF8, served);
    side.pid = tov.pid();
    // Only a guard against a tov that never ends: what is asserted is counted
    // (no port operation after the signal, the files, the end line). Before
    // the signal a batch on version 2 takes long under the sanitizers on a
    // busy machine.
    const test::ChildEnd end = tov.wait(STOP_GUARD_MS);
    side.let_answer = true;
    serving.join();
    cable.close();

    ASSERT_TRUE(end.ended) << where;
    ASSERT_TRUE(side.stopped()) << where << ": the stop was reached\n" << tov.out() << tov.err();
    EXPECT_EQ(end.exit_status, 0) << where << tov.err();
    EXPECT_EQ(tov.err(), "") << where;
    EXPECT_EQ(side.operations_after(), 0u) << where << ": the port went quiet";
    EXPECT_TRUE(tov.out().ends_with("───────────────── End programm ─────────────────────────\n")) << where << tov.out();
    if (c.state == State::receiving) expect_first_file_only(served, where);
    if (c.state == State::receiving_image) expect_image_holds_first_file_only(served + "/disk.scl", where);
}

// A port that never waits, as a parallel port or a GPIO chip: the program in
// this process on the simulated cable, through the service's quiet port. The
// end flag is raised at a counted status read; from then on what tov still
// does is counted: its port operations on the quiet port, those that reach
// the cable (none) and its delays.
class CountingPort : public host::Port {
public:
    CountingPort(host::Port& inner, const volatile std::sig_atomic_t& flag) : inner_(inner), flag_(flag) {}
    void write_data(std::uint8_t value) override {
        count();
        inner_.write_data(value);
    }
    void write_control(std::uint8_t value) override {
        count();
        inner_.write_control(value);
    }
    std::uint8_t read_status() override {
        count();
        return inner_.read_status();
    }
    std::uint64_t operations_after() const { return after_; }

private:
    void count() { after_ += flag_ != 0 ? 1 : 0; }
    host::Port& inner_;
    const volatile std::sig_atomic_t& flag_;
    std::uint64_t after_ = 0;
};

// Raises the flag at a status read that the Spectrum's script places.
class FlaggingPort : public CountingPort {
public:
    FlaggingPort(host::Port& inner, const sim::SimClock& clock) : CountingPort(inner, flag), clock_(clock) {}
    std::uint8_t read_status() override {
        const std::uint8_t status = CountingPort::read_status();
        if (++reads_ == stop_at_) {
            flag = 1;
            flagged_us = clock_.elapsed_us();
        }
        return status;
    }
    void stop_in(std::uint64_t reads) { stop_at_ = reads_ + reads; }
    volatile std::sig_atomic_t flag = 0;
    std::uint64_t flagged_us = 0;  // the simulated time then

private:
    const sim::SimClock& clock_;
    std::uint64_t reads_ = 0;
    std::uint64_t stop_at_ = 0;
};

// What a processor does in well under a second, a few nanoseconds each.
constexpr std::uint64_t QUIET_OPERATIONS_LIMIT = 20'000'000;
// The pauses of the exchange's own failure paths (between ACKs or blanks).
constexpr std::uint64_t QUIET_DELAY_LIMIT_US = 300'000;

TEST(Stop, OnAPortThatNeverWaitsTheExchangeRunsOutInFewOperations) {
    const std::vector<Case> cases = {
        {"idle", State::idle},
        {"receiving", State::receiving},
        {"draining the line", State::draining},
        {"sending", State::sending},
    };
    for (const Case& c : cases) {
        test::SimHost sim;
        test::Disk disk{sim.notes};
        if (c.state == State::sending || c.state == State::draining) {
            disk.tree.file("ONE.TXT", std::string(700, 'a'));
            disk.tree.file("TWO.TXT", std::string(900, 'b'));
        }
        FlaggingPort flagging(sim.cable, sim.clock);
        host::StoppingPort stopping(flagging, flagging.flag);
        CountingPort front(stopping, flagging.flag);
        host::NoShell no_shell;
        LineLink link(front, sim.clock);
        Session session(link, {front, sim.clock, sim.console, disk.faulty, no_shell});
        bool pressed = false;
        sim.console.on_key_test([&](sim::SimConsole& console) {
            // Unattended, the end signal is the space bar.
            if (flagging.flag != 0 && !pressed) {
                pressed = true;
                console.press(' ');
            }
        });
        sim.cable.run([&](sim::Peer& peer) { spectrum(peer, c.state, flagging); });
        char name[] = "tov";
        char* argv[] = {name, nullptr};
        EXPECT_EQ(run_program(session, 1, argv), 0) << c.name;
        sim.cable.close();
        ASSERT_NE(flagging.flag, 0) << c.name << ": the stop was reached";
        EXPECT_EQ(flagging.operations_after(), 0u) << c.name << ": the port went quiet";
        EXPECT_LE(front.operations_after(), QUIET_OPERATIONS_LIMIT) << c.name;
        EXPECT_LE(sim.clock.elapsed_us() - flagging.flagged_us, QUIET_DELAY_LIMIT_US) << c.name;
        EXPECT_NE(sim.console.output().find("End programm"), std::string::npos) << c.name;
        if (c.state == State::receiving) expect_first_file_only(disk.tree.root(), c.name);
    }
}

TEST(Stop, ASignalEndsTheServiceAtOnceInEveryStateOnEveryCable) {
    const std::vector<Case> cases = {
        {"idle", State::idle},
        {"waiting for a peer that does not answer", State::mute},
        {"receiving into a directory", State::receiving},
        {"receiving into an image", State::receiving_image},
        {"draining the line", State::draining},
        {"sending", State::sending},
    };
    for (const char* scheme : {"unix", "unix2", "shm"})
        for (const Case& c : cases) {
            // On version 1 every status read is a round trip, and the line
            // is drained before a batch for a million of them: half a
            // minute before the first block. The sending itself is stopped
            // on the other versions.
            if (c.state == State::sending && std::string(scheme) == "unix") continue;
            stop_in(c, scheme);
        }
}

}  // namespace
}  // namespace tov
