// tov killed with SIGKILL while it receives a batch over the virtual cable:
// afterwards every file under a DOS name is whole and byte for byte what the
// Spectrum sent, and the next run that receives into the directory removes
// what the killed one left unfinished, and logs it.
//
// Two kinds of kill point, both counted, never timed: at the Kth status read
// (the reads that tov answers itself under a lease count as it reports them,
// and no lease reaches over the Kth, so tov waits for its answer and, killed
// there, has done exactly what comes before that read), and just before the
// Nth call by which a file is stored (a write, fdatasync, renameat2 or fsync;
// a library preloaded into tov does it). tov runs on version 3 of the
// virtual cable (shared memory), where the largest file's 1.7 million status
// reads, nearly all of them round trips, take a second or two. CI kills tov
// throughout a batch of small files, and for the largest file looks at the
// directory at many reads while tov waits there (what a kill at that read
// would leave) and kills it once, just after it stored the file. TOV_KILL_POINTS=N (an opt-in run)
// kills tov at N reads spread over the whole batch, the largest file
// included, and inside the storing of the largest file too. The same kinds
// of kill point are tried while tov receives into a .trd and an .scl drive
// (below): the image stays the old one or is a whole new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

#include "host/drives/staged_files.h"
#include "tovcable.h"
#include "sim/cable.h"
#include "sim/zx_exchanges.h"
#include "support/child_process.h"
#include "support/disk_fixture.h"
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
// read; `look`, when set, is called at each read that tov waits for. tov
// speaks version 2 of the virtual cable: the reads under a lease are counted
// as they are reported, and no lease reaches over the kill read, so that tov
// waits for that read's answer as for every other.
class KillingPort : public host::Port {
public:
    KillingPort(sim::Cable& inner, std::uint64_t kill_at) : inner_(inner), kill_at_(kill_at) {}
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
    // The lease granted with the read just answered.
    std::uint32_t lease() const {
        std::uint64_t granted = inner_.lease();
        if (kill_at_ > reads_) granted = std::min<std::uint64_t>(granted, kill_at_ - reads_ - 1);
        return static_cast<std::uint32_t>(granted);
    }
    // tov made `reads` reads and `writes` writes under that lease.
    void pass(std::uint32_t reads, std::uint32_t writes) {
        reads_ += reads;
        inner_.pass(reads, writes);
    }
    std::function<void(std::uint64_t)> look;
    std::uint64_t reads() const { return reads_; }
    std::atomic<pid_t> pid{0};

private:
    sim::Cable& inner_;
    std::uint64_t kill_at_;
    std::atomic<std::uint64_t> reads_{0};
};

// A lean peer on the virtual cable for these long runs: one tov, served on
// version 3 (shared memory) through libtovcable, each status read answered
// from `side` at once with the lease that `side` grants. It ends when tov
// closes its end, or `done` says so after an operation.
class LeanPeer {
public:
    LeanPeer(KillingPort& side, std::function<bool()> done)
        : side_(side), done_(std::move(done)), dir_("tov-kill"), path_(dir_.path("cable")) {
        char why[256] = "";
        cable_ = tovcable_listen(("unix:" + path_).c_str(), why, sizeof why);
        if (cable_ == nullptr) {
            std::fprintf(stderr, "no cable at %s: %s\n", path_.c_str(), why);
            std::abort();
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~LeanPeer() {
        stop_ = true;
        thread_.join();
    }
    std::string port_option() const { return "--port=shm:" + path_; }

private:
    // Waits are cut into short ones, so that the peer sees when it is to stop.
    static constexpr int WAIT_MS = 100;

    // Ends by closing the cable, which tov sees as the peer hanging up.
    void serve() {
        int accepted = TOVCABLE_TIMEOUT;
        while (!stop_ && accepted == TOVCABLE_TIMEOUT) accepted = tovcable_accept(cable_, WAIT_MS);
        for (tovcable_operation op{}; accepted == TOVCABLE_OK && !stop_;) {
            const int got = tovcable_next(cable_, &op, WAIT_MS);
            if (got == TOVCABLE_TIMEOUT) continue;
            if (got != TOVCABLE_OK) break;
            switch (op.kind) {
                case TOVCABLE_WRITE_DATA: side_.write_data(op.value); break;
                case TOVCABLE_WRITE_CONTROL: side_.write_control(op.value); break;
                case TOVCABLE_READ_STATUS: {
                    const std::uint8_t status = side_.read_status();
                    tovcable_answer(cable_, status, side_.lease());
                    break;
                }
                case TOVCABLE_LEASED: side_.pass(op.reads, op.writes); break;
            }
            if (done_()) break;
        }
        tovcable_close(cable_);
    }

    KillingPort& side_;
    std::function<bool()> done_;
    test::TempTree dir_;
    std::string path_;
    tovcable* cable_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct TovRun {
    test::ChildEnd end;
    std::string out;
    std::uint64_t reads = 0;
    int stored = 0;  // files the Spectrum had three ACKs for, when its batch ran to its end
    int acked = 0;   // the same, counted as the batch went, also when tov was killed in it
};

// What the Spectrum does in a run: it sends a batch, with the options given
// (which count its files as they are acknowledged), and says how it went.
using Sending = std::function<sim::SendOutcome(sim::Peer&, const sim::SendOptions&)>;

// tov in `dir`, with `options` besides the port, against a Spectrum that
// does `sending` and hangs up when it is over; killed at status read
// `kill_at` (0: never).
TovRun run_tov_sending(const std::string& dir, const std::vector<std::string>& options, const Sending& sending,
                       std::uint64_t kill_at, const std::vector<std::string>& environment,
                       std::function<void(std::uint64_t)> look = {}, std::atomic<pid_t>* pid_out = nullptr) {
    sim::Cable cable;
    sim::SendOutcome outcome;
    std::atomic<int> acked{0};
    sim::SendOptions options_of_batch;
    options_of_batch.stored = [&acked](int count) { acked = count; };
    cable.run([&](sim::Peer& p) { outcome = sending(p, options_of_batch); });
    KillingPort port(cable, kill_at);
    port.look = std::move(look);
    TovRun run;
    {
        LeanPeer peer(port, [&cable] { return !cable.script_running(); });
        std::vector<std::string> arguments = {peer.port_option()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        test::ChildProcess tov(TOV, arguments, environment, dir);
        port.pid = tov.pid();
        if (pid_out != nullptr) *pid_out = tov.pid();
        run.end = tov.wait(300'000);
        run.out = tov.out() + tov.err();
    }
    cable.close();
    run.reads = port.reads();
    run.stored = outcome.stored;
    run.acked = acked;
    return run;
}

// tov in `dir` against a Spectrum that sends `images` as one batch.
TovRun run_tov(const std::string& dir, const std::vector<sim::Bytes>& images, std::uint64_t kill_at,
               const std::vector<std::string>& environment, std::function<void(std::uint64_t)> look = {},
               std::atomic<pid_t>* pid_out = nullptr) {
    return run_tov_sending(dir, {}, [&images](sim::Peer& p, const sim::SendOptions& o) { return sim::send_files(p, images, o); }, kill_at,
                           environment, std::move(look), pid_out);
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
    std::uint64_t named_at = 0, looks = 0, next_look = 0;
    int whole_when_named = 0;
    TovRun run = run_tov(tree.root(), b.images, 0, environment(), [&](std::uint64_t read) {
        if (named_at != 0) return;
        int hidden = 0;
        if (fs::exists(big_path)) {
            named_at = read;
            whole_when_named = check_directory(tree.root(), b, "at read " + std::to_string(read), hidden);
            EXPECT_EQ(hidden, 0);
            ::kill(tov_pid, SIGKILL);
        } else if (read >= next_look) {
            next_look = read + 50'000;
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
            const std::string kill_point = std::string(p.call) + ":" + std::to_string(file);
            const std::string where = "killed before " + kill_point;
            test::TempTree tree;
            TovRun run = run_tov(tree.root(), b.images, 0,
                                 environment({"LD_PRELOAD=" TOV_KILL_SHIM, "TOV_TEST_KILL_AT=" + kill_point}));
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

// Image drives: tov receiving a batch into a .trd or .scl drive and killed
// there leaves the old image or a whole new one, never a torn one; the files
// the Spectrum got three ACKs for are in it; the next run removes the hidden
// new image a killed one left and stores into the image again.

// Track 0 of a .trd: its catalogue and system sector.
constexpr std::size_t CATALOGUE_TRACK = 16 * 256;

// A file of a TR-DOS disk: its catalogue entry's first 13 bytes (name, type,
// start, length), its sectors and their data.
struct DiskFile {
    std::string head;
    unsigned sectors = 0;
    std::string data;
    bool operator==(const DiskFile&) const = default;
};

DiskFile disk_file_of(const sim::Bytes& hobeta) {
    const std::string b(hobeta.begin(), hobeta.end());
    return {b.substr(0, 13), static_cast<unsigned char>(b[14]), b.substr(17)};
}

unsigned byte_at(const std::string& b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

// A .trd's files, read from its bytes by the format alone (not by tov's
// code): "" or what is inconsistent.
std::string read_trd(const std::string& b, std::vector<DiskFile>& files) {
    files.clear();
    if (b.size() < 9 * 256) return "shorter than its catalogue";
    if (byte_at(b, 0x8E7) != 0x10) return "no TR-DOS id";
    const unsigned type = byte_at(b, 0x8E3);
    if (type < 0x16 || type > 0x19) return "disk type " + std::to_string(type);
    const unsigned total = (type == 0x16 ? 160 : type == 0x19 ? 40 : 80) * 16;
    unsigned next = 16, deleted = 0, count = 0;
    for (; count < 128 && byte_at(b, count * 16) != 0; ++count) {
        const std::size_t e = count * 16;
        const unsigned sectors = byte_at(b, e + 13), first = byte_at(b, e + 15) * 16 + byte_at(b, e + 14);
        const std::string which = "entry " + std::to_string(count);
        if (first != next) return which + " does not follow the one before it";
        if (sectors > 0 && (first + sectors) * 256u > b.size()) return which + " lies past the image's end";
        deleted += byte_at(b, e) == 1 ? 1 : 0;
        files.push_back({b.substr(e, 13), sectors, b.substr(first * 256u, sectors * 256u)});
        next += sectors;
    }
    if (count != byte_at(b, 0x8E4)) return "the file count is not the catalogue's";
    if (deleted != byte_at(b, 0x8F4)) return "the deleted count is not the catalogue's";
    if (byte_at(b, 0x8E2) * 16 + byte_at(b, 0x8E1) != next) return "the first free sector is not after the last file";
    if (byte_at(b, 0x8E5) + byte_at(b, 0x8E6) * 256 != total - next) return "the free count is not the disk's rest";
    return "";
}

// An .scl's files, read the same way.
std::string read_scl(const std::string& b, std::vector<DiskFile>& files) {
    files.clear();
    if (b.size() < 13 || b.compare(0, 8, "SINCLAIR") != 0) return "no SINCLAIR";
    const unsigned count = byte_at(b, 8);
    std::size_t data = 9 + 14 * count, sectors = 0;
    if (data + 4 > b.size()) return "its entries run past its end";
    for (unsigned i = 0; i < count; ++i) sectors += byte_at(b, 9 + 14 * i + 13);
    if (data + sectors * 256 + 4 != b.size()) return "its size is not that of its entries";
    std::uint32_t sum = 0, stored = 0;
    for (std::size_t i = 0; i + 4 < b.size(); ++i) sum += byte_at(b, i);
    for (int i = 3; i >= 0; --i) stored = stored << 8 | byte_at(b, b.size() - 4 + static_cast<std::size_t>(i));
    if (sum != stored) return "its sum does not match";
    for (unsigned i = 0; i < count; ++i) {
        const unsigned n = byte_at(b, 9 + 14 * i + 13);
        files.push_back({b.substr(9 + 14 * i, 13), n, b.substr(data, n * 256u)});
        data += n * 256u;
    }
    return "";
}

// A batch into an image drive D: the image `file` in tov's directory,
// holding `old` before the batch (none when empty: tov creates it at start).
struct ImageBatch {
    std::string file;
    std::string old;
    std::vector<sim::Bytes> images;
    bool scl() const { return file.ends_with(".scl"); }
    std::vector<std::string> options(const std::string& dir) const { return {"--drive=D=" + dir + "/" + file}; }
};

// The Spectrum changes to drive D, then sends `images`.
Sending into_drive_d(const std::vector<sim::Bytes>& images) {
    return [&images](sim::Peer& p, const sim::SendOptions& o) {
        if (!sim::remote_command(p, 'C', "D:")) return sim::SendOutcome{0, false, "tov took no C D:", {}};
        return sim::send_files(p, images, o);
    };
}

// The image that a run left in `dir`: the number of files it holds after
// the old ones, each the next of `expected`, whole; 0 when a missing image
// is still missing (it is made by the first file stored), -1 when an old
// one is gone. A torn image, an old file changed or missing, or an image
// with none of `expected` that is not the old one byte for byte fail the test.
int files_in_image(const std::string& dir, const ImageBatch& b, const std::vector<sim::Bytes>& expected,
                   const std::string& where) {
    const std::string path = dir + "/" + b.file;
    if (!fs::exists(path)) return b.old.empty() ? 0 : -1;
    const std::string bytes = test::read_file(path);
    std::vector<DiskFile> got, before;
    const std::string fault = b.scl() ? read_scl(bytes, got) : read_trd(bytes, got);
    if (!fault.empty()) {
        ADD_FAILURE() << where << ": a torn image (" << bytes.size() << " bytes): " << fault;
        return -1;
    }
    if (!b.old.empty()) {
        EXPECT_EQ(b.scl() ? read_scl(b.old, before) : read_trd(b.old, before), "");
    }
    if (got.size() < before.size() || !std::equal(before.begin(), before.end(), got.begin())) {
        ADD_FAILURE() << where << ": the old image's files are not all there as they were";
        return -1;
    }
    const std::size_t added = got.size() - before.size();
    if (added > expected.size()) {
        ADD_FAILURE() << where << ": " << added << " files added, of " << expected.size();
        return -1;
    }
    for (std::size_t i = 0; i < added; ++i) {
        EXPECT_TRUE(got[before.size() + i] == disk_file_of(expected[i])) << where << ": added file " << i + 1;
    }
    if (added == 0 && !b.old.empty()) {
        // A .trd may hold a new file's data in its free space already: its
        // catalogue track is the old one byte for byte, and its files are (above).
        const std::size_t compared = b.scl() ? std::string::npos : CATALOGUE_TRACK;
        EXPECT_TRUE(bytes.substr(0, compared) == b.old.substr(0, compared)) << where << ": not the old image byte for byte";
    }
    return static_cast<int>(added);
}

// The hidden new images and intent records beside the image; any other file in `dir` fails the test.
int hidden_beside(const std::string& dir, const ImageBatch& b, const std::string& where) {
    int hidden = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if ((host::is_temp_name(name) && host::final_name_of(name) == b.file) || name == ".tov-" + b.file + ".intent") {
            ++hidden;
        } else if (name != b.file) {
            ADD_FAILURE() << where << ": " << name << " beside the image";
        }
    }
    return hidden;
}

// What a killed run left: the batch's files in the image (-1: no image),
// the hidden new images, and the files the Spectrum got three ACKs for.
struct ImageLeft {
    int files = 0, hidden = 0, acked = 0;
};

// Runs the batch in a fresh directory, killed as `kill_at` and `environment`
// say, and checks what it left: the old image or a whole new one, which
// holds every file the Spectrum was told was stored and at most the one file
// more that was stored before its ACKs. Then a next run removes the hidden
// new image and stores one more file into the image.
ImageLeft kill_into_image(const ImageBatch& b, std::uint64_t kill_at, const std::vector<std::string>& environment,
                          const std::string& where) {
    test::TempTree tree;
    if (!b.old.empty()) tree.file(b.file, b.old);
    TovRun run = run_tov_sending(tree.root(), b.options(tree.root()), into_drive_d(b.images), kill_at, environment);
    ImageLeft left;
    EXPECT_TRUE(run.end.ended) << where;
    EXPECT_EQ(run.end.signal, SIGKILL) << where << run.out;
    left.acked = run.acked;
    left.files = files_in_image(tree.root(), b, b.images, where);
    left.hidden = hidden_beside(tree.root(), b, where);
    EXPECT_GE(std::max(left.files, 0), left.acked) << where << ": a file had its ACKs before it was in the image";
    EXPECT_LE(left.files, left.acked + 1) << where;

    const std::vector<sim::Bytes> after = {sim::make_image("AFTER", 'C', pattern(300, 9))};
    TovRun next = run_tov_sending(tree.root(), b.options(tree.root()), into_drive_d(after), 0,
                                  tov::environment());
    EXPECT_EQ(next.stored, 1) << where << ", next run" << next.out;
    std::vector<sim::Bytes> kept(b.images.begin(), b.images.begin() + std::max(left.files, 0));
    kept.push_back(after[0]);
    EXPECT_EQ(files_in_image(tree.root(), b, kept, where + ", next run"), static_cast<int>(kept.size())) << where;
    EXPECT_EQ(hidden_beside(tree.root(), b, where + ", next run"), 0) << where;
    return left;
}

const ImageBatch& trd_batch() {
    static const ImageBatch b{"disk.trd", test::read_file(test::fixture_dir("trd") + "/hello.trd"),
                              {sim::make_image("ALPHA", 'C', pattern(700, 1)), sim::make_image("BETA", 'B', pattern(40, 2))}};
    return b;
}

const ImageBatch& scl_batch() {
    static const ImageBatch b{"disk.scl", "", trd_batch().images};
    return b;
}

// A run without a kill, its image looked at at every read: the reads at
// which each file was in the image (a new image had its name, or a .trd's
// catalogue took the file). Kills at each such read and the one before: the
// file is in the image, not yet acknowledged; and not yet in it.
void kill_at_the_reads_around_each_change(const ImageBatch& b) {
    test::TempTree reference;
    if (!b.old.empty()) reference.file(b.file, b.old);
    const std::string image = reference.path(b.file);
    std::vector<std::uint64_t> changed_at;
    // What tells one state of the image from the next: its inode and its catalogue track.
    auto state_of = [&] {
        struct stat status {};
        if (::stat(image.c_str(), &status) != 0) return std::string();
        std::string track(CATALOGUE_TRACK, '\0');
        std::FILE* f = std::fopen(image.c_str(), "rb");
        if (f != nullptr) track.resize(std::fread(track.data(), 1, track.size(), f)), std::fclose(f);
        return std::to_string(status.st_ino) + ":" + track;
    };
    std::string last = state_of();
    TovRun whole = run_tov_sending(reference.root(), b.options(reference.root()), into_drive_d(b.images), 0,
                                   environment(), [&](std::uint64_t read) {
                                       std::string now = state_of();
                                       if (now.empty() || now == last) return;
                                       // A missing image is made by the first file stored into it.
                                       changed_at.push_back(read);
                                       last = now;
                                   });
    ASSERT_EQ(whole.stored, static_cast<int>(b.images.size())) << whole.out;
    ASSERT_EQ(files_in_image(reference.root(), b, b.images, "without a kill"), static_cast<int>(b.images.size()));
    ASSERT_EQ(changed_at.size(), b.images.size());
    int points = 0;
    for (std::size_t i = 0; i < changed_at.size(); ++i) {
        for (std::uint64_t k : {changed_at[i] - 1, changed_at[i]}) {
            const std::string where = b.file + " killed at status read " + std::to_string(k);
            ImageLeft left = kill_into_image(b, k, environment(), where);
            const int in = static_cast<int>(i) + (k == changed_at[i] ? 1 : 0);
            EXPECT_EQ(left.files, in) << where;
            EXPECT_EQ(left.acked, static_cast<int>(i)) << where;
            EXPECT_EQ(left.hidden, 0) << where;
            ++points;
        }
    }
    // And a spread over the whole run, on request.
    const int spread = opt_in_points();
    for (int i = 1; i <= spread; ++i, ++points) {
        const std::uint64_t k = whole.reads * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(spread + 1);
        kill_into_image(b, k, environment(), b.file + " killed at status read " + std::to_string(k));
    }
    std::printf("%s: %d status-read kill points of %llu reads, files in the image at reads", b.file.c_str(), points,
                static_cast<unsigned long long>(whole.reads));
    for (std::uint64_t r : changed_at) std::printf(" %llu", static_cast<unsigned long long>(r));
    std::printf("; each left the old image or a whole new one\n");
}

TEST(KillImage, AtTheReadsAroundEachChangeOfATrdLeavesTheOldFilesOrTheNewOnes) {
    kill_at_the_reads_around_each_change(trd_batch());
}

TEST(KillImage, AtTheReadsAroundEachNewSclImageLeavesTheOldOrTheNewOne) {
    kill_at_the_reads_around_each_change(scl_batch());
}

#if !defined(__SANITIZE_ADDRESS__)
// Kills just before each call that stores the first `stores` new images of
// a run: its write, the sync of its data, the rename over the old image (the
// first image of a missing one takes a free name, with renameat2) and the
// sync of the directory. Before the rename the old image stays and the new
// one is hidden; after it the new one is whole; the ACKs have not come
// either way.
void kill_inside_each_new_image(const ImageBatch& b, int stores) {
    struct Call {
        const char* name;
        int nth_of_store;  // the store's number s gives the call's: (s * 2 - 1 or s * 2) or s
        bool renamed;
    };
    const Call calls[] = {{"write", 0, false}, {"fsync", -1, false}, {"renameat", 0, false}, {"fsync", 0, true}};
    int tried = 0;
    for (int store = 1; store <= stores; ++store) {
        const int file = store;  // the batch's file it stores
        for (const Call& call : calls) {
            int nth = std::strcmp(call.name, "fsync") == 0 ? store * 2 + call.nth_of_store : store;
            std::string name = call.name;
            if (name == "renameat" && b.old.empty()) {
                if (store == 1) name = "renameat2";
                else --nth;
            }
            const std::string kill_point = name + ":" + std::to_string(nth);
            const std::string where = b.file + " killed before " + kill_point;
            ImageLeft left = kill_into_image(
                b, 0, environment({"LD_PRELOAD=" TOV_KILL_SHIM, "TOV_TEST_KILL_AT=" + kill_point}), where);
            EXPECT_EQ(left.files, call.renamed ? file : file - 1) << where;
            EXPECT_EQ(left.hidden, call.renamed ? 0 : 1) << where;
            EXPECT_EQ(left.acked, std::max(file - 1, 0)) << where;
            ++tried;
        }
    }
    std::printf("%s: %d kill points inside the storing of new images, each leaving the old or a whole new one\n",
                b.file.c_str(), tried);
}

// Kills just before each call that changes a .trd in place for the first
// `stores` files of a run: the write of the file's data into the free space
// and its sync, the intent record's write, its sync and its directory's, the
// catalogue's write and its sync, and the removal of the record. Before the
// catalogue's write the old files stay, after it the new one is there too;
// from the record's write to its removal the record is beside the image,
// and the next run settles and removes it. The ACKs have not come either way.
void kill_inside_each_trd_change(const ImageBatch& b, int stores) {
    struct Call {
        const char* name;
        int per_store, nth;  // the store s gives the call's number: (s - 1) * per_store + nth
        bool in_catalogue, record;
    };
    const Call calls[] = {
        {"write", 3, 1, false, false},  {"fdatasync", 2, 1, false, false}, {"write", 3, 2, false, true},
        {"fsync", 2, 1, false, true},   {"fsync", 2, 2, false, true},      {"write", 3, 3, false, true},
        {"fdatasync", 2, 2, true, true}, {"unlinkat", 1, 1, true, true},
    };
    int tried = 0;
    for (int store = 1; store <= stores; ++store) {
        for (const Call& call : calls) {
            const std::string kill_point = std::string(call.name) + ":" +
                                           std::to_string((store - 1) * call.per_store + call.nth);
            const std::string where = b.file + " killed before " + kill_point;
            ImageLeft left = kill_into_image(
                b, 0, environment({"LD_PRELOAD=" TOV_KILL_SHIM, "TOV_TEST_KILL_AT=" + kill_point}), where);
            EXPECT_EQ(left.files, call.in_catalogue ? store : store - 1) << where;
            EXPECT_EQ(left.hidden, call.record ? 1 : 0) << where;
            EXPECT_EQ(left.acked, store - 1) << where;
            ++tried;
        }
    }
    std::printf("%s: %d kill points inside the changing of the image, each leaving the old files or the new ones\n",
                b.file.c_str(), tried);
}

// Both files of the batch.
TEST(KillImage, InsideTheStoringOfEachFileIntoATrdLeavesTheOldFilesOrTheNewOnes) {
    kill_inside_each_trd_change(trd_batch(), 2);
}

// The image made by the first file, and the second file.
TEST(KillImage, InsideTheCreatingAndStoringOfAnSclLeavesTheOldOrTheNewOne) {
    kill_inside_each_new_image(scl_batch(), 2);
}
#endif

}  // namespace
}  // namespace tov
