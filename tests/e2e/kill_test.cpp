// tov killed with SIGKILL while it receives a batch over the virtual cable:
// afterwards every file under a DOS name is whole and byte for byte what the
// Spectrum sent, and the next run that receives into the directory removes
// what the killed one left unfinished, and logs it.
//
// Two kinds of kill point, both counted, never timed: at the Kth status read
// (tov waits for each answer, so killed there it has done exactly what comes
// before that read), and just before the Nth call by which a file is stored
// (a write, fdatasync, renameat2 or fsync; a library preloaded into tov does
// it). Over the socket every status read is a round trip, and the largest
// file takes some 1.7 million of them, so CI kills tov throughout a batch of
// small files, and for the largest file looks at the directory at many reads
// while tov waits there (what a kill at that read would leave) and kills it
// once, just after it stored the file. TOV_KILL_POINTS=N (an opt-in run)
// kills tov at N reads spread over the whole batch, the largest file
// included, and inside the storing of the largest file too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/staged_files.h"
#include "sim/cable.h"
#include "sim/cable_messages.h"
#include "sim/zx_exchanges.h"
#include "support/child_process.h"
#include "support/socket_peer.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

const std::string TOV = TOV_BINARY_DIR "/tov";
// Status-read kill points in CI.
constexpr int CI_KILL_POINTS = 24;

sim::Bytes pattern(std::size_t n, unsigned seed) {
    sim::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 13 + seed + i / 253) & 0xFF);
    return b;
}

// What the Spectrum sends, and the names tov stores it under (HOBETA on).
struct Batch {
    std::vector<sim::Bytes> images;
    std::vector<std::string> names;
};

Batch small_files() {
    return {{sim::make_image("SMALL", 'C', pattern(700, 1)), sim::make_image("ONE", 'B', pattern(40, 2)),
             sim::make_image("EMPTY", 'D', {})},
            {"SMALL___.$C", "ONE_____.$B", "EMPTY___.$D"}};
}

// The small files, then the largest file there is: 255 sectors.
Batch with_largest() {
    Batch b = small_files();
    b.images.push_back(sim::make_image("BIG", 'C', pattern(65280, 3)));
    b.names.push_back("BIG_____.$C");
    return b;
}

int opt_in_points() {
    const char* asked = std::getenv("TOV_KILL_POINTS");
    return asked != nullptr ? std::max(0, std::atoi(asked)) : 0;
}

// The cable as tov's socket peer drives it, killing tov at its Kth status
// read; `look`, when set, is called at each read while tov waits for it.
class KillingPort : public host::Port {
public:
    KillingPort(host::Port& inner, std::uint64_t kill_at) : inner_(inner), kill_at_(kill_at) {}
    void write_data(std::uint8_t value) override { inner_.write_data(value); }
    void write_control(std::uint8_t value) override { inner_.write_control(value); }
    std::uint8_t read_status() override {
        const std::uint64_t read = ++reads_;
        if (look) look(read);
        if (read == kill_at_) {
            // tov is started before its pid is known here; it reads only once it runs.
            for (int i = 0; pid == 0 && i < 10'000'000; ++i) std::this_thread::yield();
            ::kill(pid, SIGKILL);
        }
        return inner_.read_status();
    }
    std::function<void(std::uint64_t)> look;
    std::uint64_t reads() const { return reads_; }
    std::atomic<pid_t> pid{0};

private:
    host::Port& inner_;
    std::uint64_t kill_at_;
    std::atomic<std::uint64_t> reads_{0};
};

// A lean peer on the virtual cable for these long runs: one connection,
// served with blocking reads, each 'S' answered from `side` at once. It ends
// when tov closes its end, or `done` says so after a message.
class LeanPeer {
public:
    LeanPeer(host::Port& side, std::function<bool()> done)
        : side_(side), done_(std::move(done)), dir_("tov-kill"), path_(dir_.path("cable")) {
        listen_fd_ = test::listen_unix(path_);
        if (listen_fd_ < 0) std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~LeanPeer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        int fd = connection_.exchange(-1);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    std::string port_option() const { return "--port=unix:" + path_; }

private:
    void serve() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        connection_ = fd;
        sim::CableMessages in;
        for (bool open = true; open;) {
            ssize_t n = ::recv(fd, in.space(), in.room(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            in.received(static_cast<std::size_t>(n));
            for (sim::CableMessage m; open && in.next(m);) {
                std::uint8_t value = 0;
                if (sim::serve_message(side_, m, value) == sim::CableRequest::read_status)
                    open = ::send(fd, &value, 1, MSG_NOSIGNAL) == 1;
                if (done_()) open = false;
            }
        }
        if (connection_.exchange(-1) >= 0) ::close(fd);
    }

    host::Port& side_;
    std::function<bool()> done_;
    test::TempTree dir_;
    std::string path_;
    int listen_fd_ = -1;
    std::atomic<int> connection_{-1};
    std::thread thread_;
};

struct TovRun {
    test::ChildEnd end;
    std::string out;
    std::uint64_t reads = 0;
    int stored = 0;  // files the Spectrum had three ACKs for, when its batch ran to its end
};

// tov in `dir` against a Spectrum that sends `images` as one batch and hangs
// up when it is over; killed at status read `kill_at` (0: never).
TovRun run_tov(const std::string& dir, const std::vector<sim::Bytes>& images, std::uint64_t kill_at,
               const std::vector<std::string>& environment, std::function<void(std::uint64_t)> look = {},
               std::atomic<pid_t>* pid_out = nullptr) {
    sim::Cable cable;
    sim::SendOutcome outcome;
    cable.run([&](sim::Peer& p) { outcome = sim::send_files(p, images); });
    KillingPort port(cable, kill_at);
    port.look = std::move(look);
    TovRun run;
    {
        LeanPeer peer(port, [&cable] { return !cable.script_running(); });
        test::ChildProcess tov(TOV, {peer.port_option()}, environment, dir);
        port.pid = tov.pid();
        if (pid_out != nullptr) *pid_out = tov.pid();
        run.end = tov.wait(300'000);
        run.out = tov.out() + tov.err();
    }
    cable.close();
    run.reads = port.reads();
    run.stored = outcome.stored;
    return run;
}

std::vector<std::string> environment(const std::vector<std::string>& more = {}) {
    std::vector<std::string> settings = {"LC_ALL=C.UTF-8"};
    settings.insert(settings.end(), more.begin(), more.end());
    return test::child_environment(settings);
}

// Every file under a DOS name is one of the batch's, whole; the hidden files
// of unfinished ones are counted. Gives the number of whole files.
int check_directory(const std::string& dir, const Batch& b, const std::string& where, int& hidden) {
    int whole = 0;
    hidden = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (host::is_temp_name(name)) {
            ++hidden;
            continue;
        }
        auto it = std::find(b.names.begin(), b.names.end(), name);
        if (it == b.names.end()) {
            ADD_FAILURE() << where << ": " << name << " is no file of the batch";
            continue;
        }
        const sim::Bytes& image = b.images[static_cast<std::size_t>(it - b.names.begin())];
        std::string content;
        {
            std::FILE* f = std::fopen(entry.path().c_str(), "rb");
            char buffer[4096];
            for (std::size_t n; f != nullptr && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) content.append(buffer, n);
            if (f != nullptr) std::fclose(f);
        }
        if (content == std::string(image.begin(), image.end())) {
            ++whole;
        } else {
            ADD_FAILURE() << where << ": " << name << " holds " << content.size() << " bytes that are not the "
                          << image.size() << " sent";
        }
    }
    return whole;
}

// The next run after a kill: it receives one more file into the directory,
// removes every hidden file the killed run left, with a log line for each,
// and leaves the whole files as they were.
void expect_next_run_cleans_up(const std::string& dir, const Batch& b, int whole_before, int hidden_before,
                               const std::string& where) {
    sim::Bytes after = sim::make_image("AFTER", 'C', pattern(300, 9));
    TovRun next = run_tov(dir, {after}, 0, environment());
    EXPECT_EQ(next.stored, 1) << where << next.out;
    std::size_t logged = 0;
    for (std::size_t at = next.out.find("of an earlier run"); at != std::string::npos;
         at = next.out.find("of an earlier run", at + 1))
        ++logged;
    EXPECT_EQ(logged, static_cast<std::size_t>(hidden_before)) << where << next.out;
    Batch with_after = b;
    with_after.images.push_back(after);
    with_after.names.push_back("AFTER___.$C");
    int hidden = 0;
    EXPECT_EQ(check_directory(dir, with_after, where + ", next run", hidden), whole_before + 1) << where;
    EXPECT_EQ(hidden, 0) << where;
}

// Kills at `points` status reads spread evenly over a run of `b` that took
// `reads` reads; every sixth is followed by a next run.
void kill_at_spread_reads(const Batch& b, std::uint64_t reads, int points) {
    int killed = 0, with_files = 0;
    for (int i = 1; i <= points; ++i) {
        const std::uint64_t k = reads * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(points + 1);
        const std::string where = "killed at status read " + std::to_string(k) + " of " + std::to_string(reads);
        test::TempTree tree;
        TovRun run = run_tov(tree.root(), b.images, k, environment());
        ASSERT_TRUE(run.end.ended) << where;
        EXPECT_EQ(run.end.signal, SIGKILL) << where << run.out;
        killed += run.end.signal == SIGKILL ? 1 : 0;
        int hidden = 0;
        const int stored = check_directory(tree.root(), b, where, hidden);
        with_files += stored > 0 ? 1 : 0;
        if (i % 6 == 0) expect_next_run_cleans_up(tree.root(), b, stored, hidden, where);
    }
    std::printf("%d status-read kill points over %llu reads: %d killed tov, %d left files, none partial\n", points,
                static_cast<unsigned long long>(reads), killed, with_files);
}

TEST(Kill, AtStatusReadsThroughoutABatchLeavesOnlyWholeFiles) {
    const Batch b = small_files();
    test::TempTree reference;
    TovRun whole = run_tov(reference.root(), b.images, 0, environment());
    ASSERT_EQ(whole.stored, 3) << whole.out;
    int hidden = 0;
    ASSERT_EQ(check_directory(reference.root(), b, "without a kill", hidden), 3);
    kill_at_spread_reads(b, whole.reads, CI_KILL_POINTS);
}

TEST(Kill, AtTheStoringOfTheLargestFileLeavesItWhole) {
    const Batch b = with_largest();
    const std::string big = b.names.back();
    // The directory is looked at as tov goes (while it waits for a read):
    // before the largest file gets its name there is nothing of it, neither
    // under its name nor hidden; it gets its name whole in the gap before one
    // read, and tov is killed at that read, before it has told the Spectrum.
    test::TempTree tree;
    const std::string big_path = tree.path(big);
    std::atomic<pid_t> tov_pid{0};
    std::uint64_t named_at = 0, looks = 0;
    int whole_when_named = 0;
    TovRun run = run_tov(tree.root(), b.images, 0, environment(), [&](std::uint64_t read) {
        if (named_at != 0) return;
        int hidden = 0;
        if (fs::exists(big_path)) {
            named_at = read;
            whole_when_named = check_directory(tree.root(), b, "at read " + std::to_string(read), hidden);
            EXPECT_EQ(hidden, 0);
            ::kill(tov_pid, SIGKILL);
        } else if (read % 50'000 == 0) {
            ++looks;
            check_directory(tree.root(), b, "at read " + std::to_string(read), hidden);
            EXPECT_EQ(hidden, 0) << read;
        }
    }, &tov_pid);
    ASSERT_NE(named_at, 0u) << run.out;
    ASSERT_EQ(run.end.signal, SIGKILL) << run.out;
    EXPECT_EQ(whole_when_named, 4);
    int hidden = 0;
    EXPECT_EQ(check_directory(tree.root(), b, "killed as the largest file got its name", hidden), 4);
    EXPECT_EQ(hidden, 0);
    std::printf("%s got its name at status read %llu, tov killed there; %llu looks before found nothing of it\n",
                big.c_str(), static_cast<unsigned long long>(named_at), static_cast<unsigned long long>(looks));

    if (const int points = opt_in_points(); points > 0) {
        test::TempTree reference;
        TovRun whole = run_tov(reference.root(), b.images, 0, environment());
        ASSERT_EQ(whole.stored, 4) << whole.out;
        kill_at_spread_reads(b, whole.reads, points);
    }
}

// The preloaded library does not mix with the sanitizers' own interception.
#if !defined(__SANITIZE_ADDRESS__)
// Kills just before the Nth write, fdatasync, renameat2 or fsync of tov.
void kill_inside_storing(const Batch& b, std::size_t first_file) {
    struct Point {
        const char* call;
        bool named;  // the file has its name by then
    };
    const Point points[] = {{"write", false}, {"fdatasync", false}, {"renameat2", false}, {"fsync", true}};
    int tried = 0;
    for (std::size_t file = first_file; file <= b.images.size(); ++file) {
        for (const Point& p : points) {
            const std::string spec = std::string(p.call) + ":" + std::to_string(file);
            const std::string where = "killed before " + spec;
            test::TempTree tree;
            TovRun run = run_tov(tree.root(), b.images, 0,
                                 environment({"LD_PRELOAD=" TOV_KILL_SHIM, "TOV_TEST_KILL_AT=" + spec}));
            ++tried;
            ASSERT_TRUE(run.end.ended) << where;
            ASSERT_EQ(run.end.signal, SIGKILL) << where << run.out;
            int hidden = 0;
            const int whole = check_directory(tree.root(), b, where, hidden);
            EXPECT_EQ(whole, static_cast<int>(file) - (p.named ? 0 : 1)) << where;
            EXPECT_EQ(hidden, p.named ? 0 : 1) << where;
            expect_next_run_cleans_up(tree.root(), b, whole, hidden, where);
        }
    }
    std::printf("%d kill points inside the storing of a file, each leaving it whole or hidden\n", tried);
}

TEST(Kill, InsideTheStoringOfAFileLeavesItWholeOrHidden) {
    kill_inside_storing(small_files(), 1);
    if (opt_in_points() > 0) kill_inside_storing(with_largest(), 4);
}
#endif

}  // namespace
}  // namespace tov
