// tov-bench: what tov adds to the link, in one run.
//
//  1. Port operations per bit, against a peer that answers at once, beside
//     the least the line protocol needs; and where the rest of a whole
//     transfer's operations go.
//  2. tov's own CPU time per port operation, beside the ~1 µs that a real
//     port access costs (recorded transfers replayed without the simulated
//     peer; see bench_host.h).
//  3. How that cost grows with the work: images of 1, 64 and 255 sectors and
//     batches of 1, 16 and 128 files, per byte, and the host file calls made
//     per file.
//  4. Throughput of whole transfers against a peer timed like a 3.5 MHz Z80,
//     with the PC's port accesses at 1 µs and at no cost.
//  5. tov's own CPU per port operation through the ppdev and the GPIO
//     backends, their kernel calls costing nothing, and the ratio of the two.
//
// Options: --quick (fewer replays, no access-time sweep).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/backend_bench.h"
#include "bench/bench_host.h"
#include "host/host.h"
#include "link/frame.h"
#include "link/line.h"
#include "protocol/reply.h"
#include "server/program.h"
#include "sim/cable.h"
#include "sim/zx_exchanges.h"
#include "support/temp_tree.h"

namespace tov::bench {
namespace {

// Section 2 divides by it and section 4 charges it for each port access, so a change moves both
// tables. The printed texts say "1 us" in words and have to follow it by hand.
constexpr double REAL_PORT_ACCESS_NS = 1000;  // an ISA-speed parallel-port register access
constexpr double T_STATES_PER_STEP = Z80_LOOK_T_STATES;  // one look at the lines by the Spectrum's bit loop
constexpr double STEP_NS = Z80_LOOK_NS;
// The listening of one drain window on a silent line: every attempt is a
// full listen window of polls of two reads and a write.
constexpr std::uint64_t DRAIN_WINDOW_OPS = std::uint64_t{DRAIN_ATTEMPTS} * START_POLLS * 3;

void heading(const char* text) { std::printf("\n%s\n", text); }

// Groups the digits from the right: a comma goes in where the number of digits still to come is a
// multiple of three. For 65280 that is at i = 2, with three digits left, giving "65,280". The test
// for i = 0 keeps 123456 from starting with a comma.
std::string thousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// ---------------------------------------------------------------- 1. per bit

struct BitCount {
    // Averages over the bits of one frame, not totals.
    double reads = 0, writes = 0;
    bool ok = false;
};

// The bits of a block frame sent by send_byte and received by receive_byte,
// counted on the simulated cable.
void ops_per_bit() {
    sim::Trace trace;
    sim::Cable cable(trace);
    BenchClock clock;
    Line line(cable, clock);

    sim::Bytes data(256);
    // 37 is odd, so the 256 bytes take every value from 0 to 255 once (11, 48, 85, ... and after a
    // wrap 14 at i = 7). The bits sent are thus a fixed mix of zeros and ones, the same in each
    // run.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const sim::Bytes payload = sim::block_frame(7, data.data());
    const sim::Bytes wire = sim::frame_bytes(payload);
    // The divisor of all four averages: 2,088 bits for the 261 bytes that the heading names. The
    // heading's number is plain text and doesn't follow a change of the frame.
    const double bits = static_cast<double>(wire.size() * 8);

    BitCount sending;
    cable.queue_receive();
    std::uint64_t start_ops = cable.port_ops();
    bool ok = send_start(line);
    // The variable first holds the counter's reading, then the difference. The counters for the
    // bits are read after this, so the handshake stays out of the averages.
    start_ops = cable.port_ops() - start_ops;
    std::uint64_t r0 = cable.status_reads(), w0 = cable.data_writes();
    // After the first failed byte nothing more is sent, but the division is still by the whole
    // frame's bits. The averages mean something only when ok is true.
    for (std::uint8_t b : wire) ok = ok && send_byte(line, b);
    cable.read_status();  // the peer takes in the last bit's end at its next look
    // The 1 taken off is the extra read_status() just above, which the bench made and not
    // send_byte.
    sending.reads = static_cast<double>(cable.status_reads() - r0 - 1) / bits;
    sending.writes = static_cast<double>(cable.data_writes() - w0) / bits;
    // The cable hands back the frame as its payload, so it is compared with payload and not with
    // wire.
    sending.ok = ok && !cable.received().empty() && cable.received().back() == payload;

    BitCount receiving;
    cable.queue_send(payload);
    std::uint64_t listen_ops = cable.port_ops();
    bool started = false;
    // One await_start may end without a start, so up to ten are made. The operations of the
    // attempts that found nothing stay in listen_ops and are part of the printed figure.
    for (int attempt = 0; attempt < 10 && !started; ++attempt) started = await_start(line);
    listen_ops = cable.port_ops() - listen_ops;
    r0 = cable.status_reads();
    w0 = cable.data_writes();
    sim::Bytes got;
    ok = started;
    // The loop ends at the first byte that fails. That byte's rx_byte is still appended, which
    // makes no difference: the verdict below asks for ok as well as for equal bytes.
    for (std::size_t i = 0; i < wire.size() && ok; ++i) {
        ok = receive_byte(line);
        got.push_back(line.rx_byte);
    }
    receiving.reads = static_cast<double>(cable.status_reads() - r0) / bits;
    receiving.writes = static_cast<double>(cable.data_writes() - w0) / bits;
    receiving.ok = ok && got == wire;

    heading("1. Port operations per bit, against a peer that answers at once (a 261-byte block frame each way)");
    std::printf("                    status reads  data writes   total   protocol minimum   ratio\n");
    // A ratio of 1.00 means no operation beyond the protocol's least; 5 operations for a bit sent
    // would print 1.25.
    std::printf("  sending a bit       %6.2f       %6.2f     %6.2f    4 (2 + 2)          %.2f%s\n", sending.reads,
                sending.writes, sending.reads + sending.writes, (sending.reads + sending.writes) / 4,
                sending.ok ? "" : "   (the peer did not take the frame!)");
    std::printf("  receiving a bit     %6.2f       %6.2f     %6.2f    5 (3 + 2)          %.2f%s\n", receiving.reads,
                receiving.writes, receiving.reads + receiving.writes, (receiving.reads + receiving.writes) / 5,
                receiving.ok ? "" : "   (the frame did not come whole!)");
    std::printf("  start handshake: %" PRIu64 " operations sending (minimum 4), %" PRIu64
                " listening up to the first bit (minimum 5)\n",
                start_ops, listen_ops);
}

// The least a recorded transfer's frames need: 4 operations per start and 4
// per bit sent, 5 per start and 5 per bit received.
std::uint64_t frame_minimum(const Recording& r) {
    // Per byte that is 8 x 4 = 32 operations sent and 8 x 5 = 40 received. pc_sent holds payloads,
    // so the header is added; pc_received holds whole wire frames, so it isn't, and frames not
    // taken are left out. A frame of 261 bytes on the wire counts 4 + 32 x 261 = 8,356 sent, or 5
    // + 40 x 261 = 10,445 received.
    std::uint64_t ops = 0;
    for (const sim::Bytes& p : r.pc_sent) ops += 4 + 32 * (sim::FRAME_HEADER + p.size());
    for (const sim::SentFrame& f : r.pc_received)
        if (f.taken) ops += 5 + 40 * f.wire.size();
    return ops;
}

// ---------------------------------------------------------------- 2 and 3

struct Measured {
    Transfer t;
    std::uint64_t ops = 0;
    std::uint64_t frame_min = 0;
    double tov_ns = 0;     // replay CPU minus the player's
    double player_ns = 0;
    // Indexed by sim::FileCall. Counted while recording, so the number of replays has no effect on
    // it.
    std::array<std::uint64_t, sim::FILE_CALL_KINDS> calls{};
    double free_pc_ns = 0;  // the served turn with a PC whose accesses cost nothing
    BackendReplay backends;  // for the headline transfers
    // Empty while all is well. Once set it stops further replays in measure(), keeps the row out
    // of section 5 and makes main return 1.
    std::string failure;
};

// The four transfers whose figures stand in sections 2, 4 and 5.
bool headline(const Transfer& t) { return t.sectors == 255 || t.files == 128; }

// Calls of one kind per file of the transfer.
double per_file(const Measured& m, sim::FileCall c) {
    // The cast keeps the fraction: 129 searches for 128 files print as 1.01.
    return static_cast<double>(m.calls[static_cast<std::size_t>(c)]) / m.t.files;
}

// With a PC that answers every change before the peer's next look, each
// step of the peer that changes its lines takes one look; the PC's own
// delays pass as they are. Counted over the main loop's turn that served the
// request (the longest between two key tests).
double free_pc_time(const Recording& r) {
    // The chosen turn is the half-open range of operations [from, to). With fewer than two key
    // tests it stays empty and the result is 0.
    std::size_t from = 0, to = 0;
    for (std::size_t i = 1; i < r.key_test_ops.size(); ++i) {
        // Key tests at operations 10, 40, 900 and 930 choose from = 40 and to = 900. Of equal
        // spans the first wins.
        if (r.key_test_ops[i] - r.key_test_ops[i - 1] > to - from) {
            from = r.key_test_ops[i - 1];
            to = r.key_test_ops[i];
        }
    }
    std::uint64_t changes = 0;
    // -1 stands for "no status read yet", so the first read of the recording is not taken for a
    // change.
    int last = -1;
    // Starts at 0 and not at from, so that last already holds the peer's lines as they were before
    // the turn. A change seen by the turn's first status read is then counted.
    for (std::size_t i = 0; i < to && i < r.ops.size(); ++i) {
        if (r.ops[i].kind != 'S') continue;
        if (i >= from && last >= 0 && r.ops[i].value != last) ++changes;
        last = r.ops[i].value;
    }
    // One look for each change of lines: the PC is taken to have answered before the next look, so
    // no look is spent waiting.
    double ns = static_cast<double>(changes) * STEP_NS;
    // Delays count only when they fall within the served turn. A delay of 50 ms adds 50,000,000
    // ns.
    for (const BenchClock::Delay& d : r.delays)
        if (d.at_op >= from && d.at_op < to) ns += d.ms * 1e6;
    return ns;
}

// Records the transfer once, then replays it and keeps the lowest CPU time, since other load on
// the machine tends to lengthen a run rather than shorten it. On a failure the Measured still
// comes back, with failure set and the figures gathered so far.
Measured measure(const Transfer& t, const test::TempTree& scratch, int replays) {
    Measured m;
    m.t = t;
    std::string dir = scratch.fresh("record");
    Recording r = record(t, dir);
    m.failure = r.failure;
    m.ops = r.ops.size();
    m.frame_min = frame_minimum(r);
    m.calls = r.file_calls;
    m.free_pc_ns = free_pc_time(r);
    // A transfer to the Spectrum reads its files from this directory again in each replay, so
    // there it has to stay until the end. One from the Spectrum writes its files, and its replays
    // get directories of their own.
    if (!t.to_spectrum) scratch.remove("record");

    double best = 0, best_player = 0;
    for (int i = 0; i < replays && m.failure.empty(); ++i) {
        // Files stored by an earlier replay could alter the names and file calls of the next one,
        // so each replay that stores files starts in a fresh directory.
        std::string run_dir = t.to_spectrum ? dir : scratch.fresh("replay");
        Replay p = replay(r, run_dir);
        // A replay that leaves the recorded path has done other work, so its time can't be set
        // against the recording's operations. The failure text also ends the loop.
        if (p.mismatches != 0 || !p.finished) {
            m.failure = "the replay went another way than the recording (" + std::to_string(p.mismatches) +
                        " operations differ)";
        }
        if (!t.to_spectrum) scratch.remove("replay");
        double player = player_cpu_ns(r);
        // Both minima start at 0, which no time would beat, so the first run sets them whatever it
        // measured.
        if (i == 0 || p.cpu_ns < best) best = p.cpu_ns;
        if (i == 0 || player < best_player) best_player = player;
    }
    // Comes after the replays because the backends are worth timing only for a recording that
    // replays cleanly.
    if (m.failure.empty() && headline(t)) {
        m.backends = replay_backends(r, t, dir, scratch, replays);
        m.failure = m.backends.failure;
    }
    scratch.remove("record");
    // The two minima are found separately and may come from different runs: tov at 12 and 10 ms
    // with the player at 3 and 4 ms gives 10 - 3 = 7 ms.
    m.tov_ns = best - best_player;
    m.player_ns = best_player;
    return m;
}

void report_listening(const std::vector<Measured>& all) {
    std::printf("\n  Whole transfers: every port operation is a frame bit or start at the minimum above,\n"
                "  or listening between frames (the start-up pulse counts as listening here)\n");
    std::printf("  %-37s %12s %12s %12s  %s\n", "transfer", "operations", "frames", "listening", "of which the drain window");
    for (const Measured& m : all) {
        // An unsigned difference: it relies on the frames' minimum not exceeding the operations
        // recorded.
        std::uint64_t listening = m.ops - m.frame_min;
        // Only a batch to the Spectrum is announced after a drain, so rows in the other direction
        // show "-" in the last column.
        std::printf("  %-37s %12s %12s %12s  %s\n", m.t.title.c_str(), thousands(m.ops).c_str(),
                    thousands(m.frame_min).c_str(), thousands(listening).c_str(),
                    m.t.to_spectrum ? thousands(DRAIN_WINDOW_OPS).c_str() : "-");
    }
    std::printf("  (Before it announces a batch the PC drains the line: it listens until %d receive attempts\n"
                "  in a row bring no frame, %s operations on a quiet line. The rest is the listen polls\n"
                "  between frames and the main loop's turns before and after the request.)\n",
                DRAIN_ATTEMPTS, thousands(DRAIN_WINDOW_OPS).c_str());
}

void report_cpu(const std::vector<Measured>& all) {
    heading("2. tov's own CPU time per port operation (replayed transfers; the replaying port's own cost taken off)");
    std::printf("  %-37s %12s %10s %10s %9s  %s\n", "transfer", "operations", "tov ms", "player ms", "ns/op",
                "of a 1 us port access");
    std::uint64_t ops = 0;
    double ns = 0;
    for (const Measured& m : all) {
        if (!headline(m.t)) continue;
        ops += m.ops;
        ns += m.tov_ns;
        double per_op = m.tov_ns / static_cast<double>(m.ops);
        // At 20 ns an operation the last column shows 2.00 %.
        std::printf("  %-37s %12s %10.1f %10.1f %9.2f  %5.2f %%\n", m.t.title.c_str(), thousands(m.ops).c_str(),
                    m.tov_ns / 1e6, m.player_ns / 1e6, per_op, per_op / REAL_PORT_ACCESS_NS * 100);
    }
    // Total time over total operations, so long transfers weigh more than short ones: 1,000
    // operations at 20 ns and 3,000 at 40 ns give 35 ns, not 30.
    double per_op = ns / static_cast<double>(ops);
    std::printf("  %-37s %12s %10.1f %10s %9.2f  %5.2f %%   (goal: under 5 %%)\n", "all four", thousands(ops).c_str(),
                ns / 1e6, "", per_op, per_op / REAL_PORT_ACCESS_NS * 100);
}

void report_scaling(const std::vector<Measured>& all) {
    heading("3. Cost against the size of the work (tov's CPU; host file calls counted per file)");
    std::printf("  %-37s %10s %8s %9s %10s %8s   %s\n", "transfer", "bytes", "ops/B", "ns/B", "marginal", "ns/op",
                "file calls per file");
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Measured& m = all[i];
        double bytes = static_cast<double>(m.t.image_bytes());
        // Rows come in threes of growing size.
        std::string marginal = "";
        // This relies on the order of the list in main. The first row of each three has nothing
        // smaller to be compared with and leaves the column blank.
        if (i % 3 != 0) {
            const Measured& previous = all[i - 1];
            char text[32];
            // Taking the difference of two rows removes the costs that both have in common, such
            // as start-up: 1,000 more bytes that take 12,000 ns more print as 12.0, however dear
            // the first byte was.
            std::snprintf(text, sizeof text, "%.1f",
                          (m.tov_ns - previous.tov_ns) / (bytes - static_cast<double>(previous.t.image_bytes())));
            marginal = text;
        }
        std::string calls_text;
        // snprintf cuts a text that is too long for the buffer, so a wider format needs a larger
        // item as well.
        char item[64];
        // The direction decides which calls are worth showing: files are read on the way to the
        // Spectrum and created on the way from it. find_first and find_next are added up as one
        // "search" figure.
        if (m.t.to_spectrum) {
            std::snprintf(item, sizeof item, "open %.0f, read %.2f, length %.0f, search %.2f",
                          per_file(m, sim::FileCall::open_read), per_file(m, sim::FileCall::read),
                          per_file(m, sim::FileCall::length),
                          per_file(m, sim::FileCall::find_first) + per_file(m, sim::FileCall::find_next));
        } else {
            std::snprintf(item, sizeof item, "create %.0f, write %.0f, exists %.0f, search %.0f",
                          per_file(m, sim::FileCall::create_new), per_file(m, sim::FileCall::write),
                          per_file(m, sim::FileCall::exists),
                          per_file(m, sim::FileCall::find_first) + per_file(m, sim::FileCall::find_next));
        }
        calls_text = item;
        std::printf("  %-37s %10s %8.1f %9.1f %10s %8.2f   %s\n", m.t.title.c_str(), thousands(m.t.image_bytes()).c_str(),
                    static_cast<double>(m.ops) / bytes, m.tov_ns / bytes, marginal.c_str(),
                    m.tov_ns / static_cast<double>(m.ops), calls_text.c_str());
    }
    std::printf("  (bytes: the file images, headers included. marginal: the extra CPU per extra byte against the\n"
                "  row above. A batch to the Spectrum lists the directory once (search = one call per file plus\n"
                "  one) and reads each file in one call; a file over 65,280 bytes is opened and read once more\n"
                "  when listed, to see from its header that it can go as an image. No call is made per block.)\n");
}

// ---------------------------------------------------------------- 5. backends

void report_backends(const std::vector<Measured>& all) {
    heading("5. tov's own CPU time per port operation through the port backends, their kernel calls costing nothing");
    std::printf("  %-37s %9s %9s %9s %11s   %s\n", "transfer", "core", "ppdev", "GPIO", "GPIO/ppdev",
                "the backend's own part: ppdev, GPIO");
    double ops = 0, core = 0, ppdev = 0, gpio = 0;
    for (const Measured& m : all) {
        // Failed transfers are passed over because their backend figures may never have been
        // filled in.
        if (!headline(m.t) || !m.failure.empty()) continue;
        double n = static_cast<double>(m.ops);
        double core_op = m.tov_ns / n;
        ops += n;
        core += m.tov_ns;
        // The backends' figures are per operation while tov_ns is for the whole transfer.
        // Multiplying by n brings them to the same unit, so that the sums divided by ops give a
        // weighted mean.
        ppdev += m.backends.ppdev_ns * n;
        gpio += m.backends.gpio_ns * n;
        // The last two figures are the backend's time less the core's: 30 ns through ppdev with a
        // core of 20 ns leaves 10 ns for the backend itself.
        std::printf("  %-37s %9.2f %9.2f %9.2f %11.2f   %.2f, %.2f ns\n", m.t.title.c_str(), core_op,
                    m.backends.ppdev_ns, m.backends.gpio_ns, m.backends.gpio_ns / m.backends.ppdev_ns,
                    m.backends.ppdev_ns - core_op, m.backends.gpio_ns - core_op);
    }
    // With no usable row the totals would be divided by zero, so the table ends at its heading.
    if (ops == 0) return;
    std::printf("  %-37s %9.2f %9.2f %9.2f %11.2f   %.2f, %.2f ns\n", "all four", core / ops, ppdev / ops, gpio / ops,
                gpio / ppdev, (ppdev - core) / ops, (gpio - core) / ops);
    std::printf("  (ns per port operation. core: through a port that plays the recording back, as in section 2.\n"
                "  ppdev, GPIO: the same replays through each backend, whose calls of the kernel (one ioctl per\n"
                "  data write and status read; GPIO makes none for a control write) go to players that cost\n"
                "  next to nothing; the players' own time is taken off. A real ioctl costs far more than either.)\n");
}

// ---------------------------------------------------------------- 4. Z80 model

void report_throughput(const std::vector<Measured>& all, const test::TempTree& scratch, bool sweep) {
    heading("4. Throughput against a peer timed like a 3.5 MHz Z80");
    std::printf("  The peer looks at the lines every %.0f T-states (%.1f us) and reacts at that look; a bit takes\n"
                "  two looks (%.0f T-states, %.1f us) when the PC answers in time. PC port accesses take 1 us, or\n"
                "  nothing; the PC's delays (50 and 100 ms around stored files, 50 ms before each closing blank)\n"
                "  pass as they are. Time: the main loop's turn that serves the request.\n",
                T_STATES_PER_STEP, STEP_NS / 1000, 2 * T_STATES_PER_STEP, 2 * STEP_NS / 1000);
    std::printf("  %-37s %16s %16s %7s   %s\n", "transfer", "PC at 1 us", "PC at no cost", "ratio",
                "difference, and the drain window's part of it");
    for (const Measured& m : all) {
        if (!headline(m.t)) continue;
        // How often tov polls depends on how long an access takes, so the transfer is run anew
        // here and not scaled up from the recording.
        TimedRun run = run_timed(m.t, scratch.fresh("timed"), REAL_PORT_ACCESS_NS, STEP_NS);
        if (!run.failure.empty()) {
            // A failed run costs its own row only; the other transfers are still timed.
            std::printf("  %-37s failed: %s\n", m.t.title.c_str(), run.failure.c_str());
            continue;
        }
        double bytes = static_cast<double>(m.t.image_bytes());
        // slow comes from the run just made, fast from free_pc_time's count over the recording.
        // The ratio printed is fast / slow: 9 s against 10 s gives 0.900, and 1.000 means the port
        // accesses cost no throughput.
        double slow = run.span_ns / 1e9, fast = m.free_pc_ns / 1e9;
        // Operations times nanoseconds, brought to seconds: 500,000 operations at 1 us would be
        // 0.50 s.
        double drain = m.t.to_spectrum ? static_cast<double>(DRAIN_WINDOW_OPS) * REAL_PORT_ACCESS_NS / 1e9 : 0;
        // The two times are found in different ways, so the difference can fall a little below
        // zero; everything under half a millisecond is shown as 0.
        double difference = slow - fast < 0.0005 ? 0 : slow - fast;  // no "-0.00"
        std::printf("  %-37s %7.0f B/s %5.1fs %7.0f B/s %5.1fs %7.3f   %.2f s, drain %.2f s\n", m.t.title.c_str(),
                    bytes / slow, slow, bytes / fast, fast, fast / slow, difference, drain);
    }
    if (!sweep) return;
    std::printf("\n  The same with slower port accesses (64 KiB image):\n");
    std::printf("  %-37s", "PC access");
    // In nanoseconds; the header row divides by 1000, so 250 appears as 0.25 us.
    const double accesses[] = {250, 1000, 2000, 4000, 6000, 8000};
    for (double a : accesses) std::printf(" %8.2g us", a / 1000);
    std::printf("\n");
    for (const Measured& m : all) {
        // Two transfers in main's list have 255 sectors, one each way, so the sweep adds twelve
        // timed runs. That is the time --quick saves here.
        if (m.t.sectors != 255) continue;
        std::printf("  %-37s", m.t.title.c_str());
        for (double a : accesses) {
            TimedRun run = run_timed(m.t, scratch.fresh("timed"), a, STEP_NS);
            if (run.failure.empty()) {
                std::printf(" %7.0f B/s", static_cast<double>(m.t.image_bytes()) / (run.span_ns / 1e9));
            } else {
                // Cells are 12 characters wide, this one too, which keeps the later columns under
                // their headers after a failure.
                std::printf(" %11s", "fails");
            }
        }
        std::printf("\n");
    }
}

}  // namespace
}  // namespace tov::bench

// Measures all transfers before printing any of the transfer tables, because sections 2 to 5 draw
// on the same rows. Returns 2 for options it can't read, 1 when a transfer failed to record or
// replay, and otherwise 0.
int main(int argc, char** argv) {
    using namespace tov::bench;
    BenchOptions options;
    if (!read_options(argc, argv, "tov-bench [--quick]", 0, options)) return 2;
    const bool quick = options.quick;
    std::printf("tov-bench: what tov adds to the link%s\n", quick ? " (quick)" : "");
    ops_per_bit();

    tov::test::TempTree scratch("tov-bench");
    // Each entry gives title, direction (true is to the Spectrum), files and sectors per file. The
    // order matters: report_scaling compares neighbours within groups of three, and the rows
    // labelled "all four" count on headline() matching exactly four entries.
    const std::vector<Transfer> transfers = {
        {"to Spectrum: image of 1 sector", true, 1, 1},
        {"to Spectrum: image of 64 sectors", true, 1, 64},
        {"to Spectrum: 64 KiB image (255 s.)", true, 1, 255},
        {"to Spectrum: 1 file of 16 sectors", true, 1, 16},
        {"to Spectrum: 16 files of 16 s.", true, 16, 16},
        {"to Spectrum: 128 files of 16 s.", true, 128, 16},
        {"from Spectrum: image of 1 sector", false, 1, 1},
        {"from Spectrum: image of 64 sectors", false, 1, 64},
        {"from Spectrum: 64 KiB image (255 s.)", false, 1, 255},
        {"from Spectrum: 1 file of 16 sectors", false, 1, 16},
        {"from Spectrum: 16 files of 16 s.", false, 16, 16},
        {"from Spectrum: 128 files of 16 s.", false, 128, 16},
    };
    std::vector<Measured> all;
    int failures = 0;
    for (const Transfer& t : transfers) {
        // A failed transfer keeps its place in the list, so the groups of three stay aligned for
        // report_scaling.
        all.push_back(measure(t, scratch, quick ? 2 : 5));
        if (!all.back().failure.empty()) {
            std::fprintf(stderr, "tov-bench: %s: %s\n", t.title.c_str(), all.back().failure.c_str());
            ++failures;
        }
    }
    report_listening(all);
    report_cpu(all);
    report_scaling(all);
    report_throughput(all, scratch, !quick);
    report_backends(all);
    return failures == 0 ? 0 : 1;
}
