// The four versions of the virtual cable carry the same session. tov's own
// serving code runs in this process against the built tov-peer, once over
// each version (the socket's three and shared memory), and once against the same simulated
// Spectrum (tov-peer's session code and cable) wired straight to it, in
// strict turns: the lock-step run. Every port operation tov makes is
// recorded, reads with the value they gave: the records must be identical,
// value for value, and tov-peer's own count of port operations must match.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/drives/files.h"
#include "host/ports/cable_port.h"
#include "host/process/shell.h"
#include "link/line_link.h"
#include "server/program.h"
#include "sim/cable.h"
#include "sim/doubles/doubles.h"
#include "sim/spectrum_session.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

const std::string PEER = TOV_BINARY_DIR "/tov-peer";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});
constexpr int SESSION_WAIT_MS = 300'000;

// Every port operation as one number: the kind in the high byte, the value
// written or read in the low one.
class RecordingPort : public host::Port {
public:
    explicit RecordingPort(host::Port& inner) : inner_(inner) { ops.reserve(8'000'000); }
    void write_data(std::uint8_t v) override {
        ops.push_back(static_cast<std::uint16_t>(0x100 | v));
        inner_.write_data(v);
    }
    void write_control(std::uint8_t v) override {
        ops.push_back(static_cast<std::uint16_t>(0x200 | v));
        inner_.write_control(v);
    }
    std::uint8_t read_status() override {
        std::uint8_t v = inner_.read_status();
        ops.push_back(static_cast<std::uint16_t>(0x300 | v));
        return v;
    }
    std::vector<std::uint16_t> ops;

private:
    host::Port& inner_;
};

struct SessionRecord {
    int status = -1;
    std::vector<std::uint16_t> ops;
    std::string report;        // the Spectrum's lines for its actions
    std::uint64_t peer_ops = 0;  // as the peer counted them
    std::uint64_t round_trips = 0;
    std::uint64_t planned_reads = 0;
    std::string log;
};

// The lines of tov-peer's report that belong to its actions, not its own
// lines about the connection.
std::string action_lines(const std::string& out) {
    std::string kept;
    for (const std::string& line : test::lines_of(out))
        if (!line.empty() && line.rfind("tov-peer: ", 0) != 0) kept += line + "\n";
    return kept;
}

std::uint64_t number_before(const std::string& text, const std::string& what) {
    std::size_t at = text.find(what);
    if (at == std::string::npos) return 0;
    std::size_t from = text.rfind(' ', at - 2);
    return std::stoull(text.substr(from + 1, at - from - 1));
}

std::string first_difference(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            char text[120];
            std::snprintf(text, sizeof text, "operation %zu: %03X against %03X", i, a[i], b[i]);
            return text;
        }
    }
    return a.size() == b.size() ? "none" : "one record is longer: " + std::to_string(a.size()) + " against " +
                                               std::to_string(b.size());
}

class CableVersions : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.dir("zx");
        tree_.file("zx/notes.txt", std::string(700, 'n'));
        tree_.file("zx/code.B", "10 PRINT 1\n");
    }

    // The PC's directory as it is at the start of every run: the same path
    // and the same files, so that texts and listings are the same.
    void fresh_pc() {
        fs::remove_all(tree_.path("pc"));
        fs::remove_all(tree_.path("got"));
        tree_.dir("pc");
        tree_.file("pc/README.TXT", "Files for the Spectrum.\r\n");
        tree_.file("pc/TAPE.DAT", std::string(3000, 't'));
        tree_.file("pc/KEEP.BIN", std::string(100, 'k'));
    }

    // tov's serving code on `port`, from its start to the S command.
    int serve(host::Port& port, SessionRecord& run) {
        RecordingPort recording(port);
        sim::Trace trace;
        sim::SimClock clock(trace);
        sim::SimConsole console;
        host::ConsoleNoteLog notes(console, clock);
        host::LinuxFiles files(host::linux_file_steps(), notes);
        files.set_sync_on_close(false);
        files.start_in(tree_.path("pc"));
        host::LinuxShell shell([&files] { return files.linux_current_dir(); });
        LineLink link(recording, clock);
        Session session(link, {recording, clock, console, files, shell});
        char name[] = "tov";
        char* argv[] = {name, nullptr};
        int status = run_program(session, 1, argv);
        run.ops = std::move(recording.ops);
        run.log = console.output_utf8();
        return status;
    }

    std::vector<std::string> words(const std::vector<std::string>& actions) {
        std::vector<std::string> out;
        for (const std::string& a : actions) {
            std::string w = a;
            for (std::size_t at = w.find('@'); at != std::string::npos; at = w.find('@', at))
                w.replace(at, 1, tree_.path("zx") + "/");
            out.push_back(w);
        }
        return out;
    }

    // The same simulated Spectrum as tov-peer's, wired straight to the port.
    SessionRecord lock_step(const std::vector<std::string>& actions) {
        fresh_pc();
        SessionRecord run;
        std::vector<sim::Action> parsed;
        for (const std::string& word : words(actions)) {
            sim::Action action;
            EXPECT_EQ(sim::parse_action(word, action), "");
            parsed.push_back(action);
        }
        tree_.dir("got");
        std::FILE* report = std::tmpfile();
        sim::Cable cable;
        cable.trace().set_capacity(0);
        sim::SpectrumSession session(std::move(parsed), tree_.path("got"), report);
        cable.run([&session](sim::Peer& peer) { session.run(peer); });
        run.status = serve(cable, run);
        run.peer_ops = cable.port_ops();
        cable.close();
        const bool taken = !cable.sent().empty() && cable.sent().back().bits_taken == cable.sent().back().wire.size() * 8;
        session.session_ended("tov closed the connection", taken);
        std::fflush(report);
        std::rewind(report);
        char buffer[4096];
        std::size_t n;
        std::string text;
        while ((n = std::fread(buffer, 1, sizeof buffer, report)) > 0) text.append(buffer, n);
        std::fclose(report);
        run.report = action_lines(text);
        return run;
    }

    // The built tov-peer on the socket, with version 1, 2, 3 or 4 on tov's side.
    SessionRecord over_socket(const std::vector<std::string>& actions, int version) {
        fresh_pc();
        SessionRecord run;
        std::vector<std::string> args = {"--listen=" + tree_.path("cable"), "--out=" + tree_.path("got")};
        for (const std::string& w : words(actions)) args.push_back(w);
        test::ChildProcess peer(PEER, args, UTF8, tree_.path("zx"));
        EXPECT_TRUE(peer.wait_for_stdout("listening on")) << peer.out() << peer.err();
        const char* const PREFIXES[] = {"", "unix:", "unix2:", "shm:", "unix4:"};
        const std::string name = PREFIXES[version] + tree_.path("cable");
        std::unique_ptr<host::CablePort> port = host::make_socket_cable(tree_.path("cable"), name, version);
        EXPECT_EQ(port->open(), "");
        run.status = serve(*port, run);
        port->release();
        test::ChildEnd end = peer.wait(SESSION_WAIT_MS);
        EXPECT_TRUE(end.ended && end.exit_status == 0) << peer.out() << peer.err();
        run.report = action_lines(peer.out());
        run.peer_ops = number_before(peer.out(), " port operations");
        run.round_trips = number_before(peer.out(), " round trips");
        run.planned_reads = number_before(peer.out(), " reads from plans");
        EXPECT_NE(peer.out().find("cable version " + std::to_string(version)), std::string::npos) << peer.out();
        return run;
    }

    test::TempTree tree_;
};

void expect_same(const SessionRecord& reference, const SessionRecord& run, const char* what) {
    EXPECT_EQ(run.status, 0) << what;
    EXPECT_EQ(run.ops.size(), reference.ops.size()) << what;
    EXPECT_TRUE(run.ops == reference.ops) << what << ": first difference at " << first_difference(reference.ops, run.ops);
    EXPECT_EQ(run.peer_ops, reference.ops.size()) << what << ": the peer counted every operation";
    EXPECT_EQ(run.report, reference.report) << what;
}

// A short session, with no batch from the PC: today's protocol, leases and
// the lock-step run agree.
TEST_F(CableVersions, AShortSessionIsTheSameOnEveryVersionAndInLockStep) {
    const std::vector<std::string> tour = {"version", "send:@notes.txt,@code.B", "status", "quit"};
    SessionRecord reference = lock_step(tour);
    ASSERT_EQ(reference.status, 0) << reference.log;
    EXPECT_EQ(reference.peer_ops, reference.ops.size());
    EXPECT_NE(reference.report.find("2 files stored by tov"), std::string::npos) << reference.report;
    expect_same(reference, over_socket(tour, 1), "version 1");
    SessionRecord leased = over_socket(tour, 2);
    expect_same(reference, leased, "version 2");
    EXPECT_LT(leased.round_trips * 2, leased.ops.size()) << "most reads were leased";
    SessionRecord shared = over_socket(tour, 3);
    expect_same(reference, shared, "version 3");
    // Each read right after a new data value is a round trip on version 2;
    // on version 3 a plan mostly has its answer already.
    EXPECT_EQ(shared.round_trips + shared.planned_reads, leased.round_trips) << "the same leases";
    EXPECT_LT(shared.round_trips * 10, leased.round_trips) << shared.round_trips << " round trips";
    // Version 4 carries the same plans on the socket.
    SessionRecord planned = over_socket(tour, 4);
    expect_same(reference, planned, "version 4");
    EXPECT_EQ(planned.round_trips, shared.round_trips);
    EXPECT_EQ(planned.planned_reads, shared.planned_reads);
}

// Everything the Spectrum can ask, with the drains before each batch and
// the drive change: under leases, on the socket and in shared memory,
// identical to the lock-step run.
TEST_F(CableVersions, AWholeSessionUnderLeasesIsTheLockStepRunValueForValue) {
    const std::vector<std::string> tour = {"version",     "status",    "send:@notes.txt", "command:H:0",
                                           "send:@code.B", "catalogue", "command:E:1",     "fetch:*.*",
                                           "command:Z:2", "status",    "quit"};
    SessionRecord reference = lock_step(tour);
    ASSERT_EQ(reference.status, 0) << reference.log;
    EXPECT_NE(reference.report.find("fetch:*.*: 5 files received of 5 announced"), std::string::npos)
        << reference.report;
    EXPECT_NE(reference.report.find("command:Z:2: tov asked for drive 2"), std::string::npos) << reference.report;
    SessionRecord leased = over_socket(tour, 2);
    expect_same(reference, leased, "version 2");
    // The drains alone are millions of reads; with leases they take a few round trips.
    EXPECT_GT(reference.ops.size(), 4'000'000u);
    EXPECT_LT(leased.round_trips * 10, leased.ops.size()) << leased.round_trips << " round trips";
    expect_same(reference, over_socket(tour, 3), "version 3");
    expect_same(reference, over_socket(tour, 4), "version 4");
}

}  // namespace
}  // namespace tov
