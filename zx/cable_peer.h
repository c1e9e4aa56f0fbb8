// The emulated Spectrum as the peer on tov's virtual cable: the PC's port,
// whose every operation moves the emulated Spectrum on in step with it.
//
// The time rule. tov's n-th port operation (a status read, a data write or
// a control write; those it does under a lease included) happens at
// emulated time n * A, where A is one port access: 1 µs by default, 3.5
// T-states of the 3.5 MHz Z80, the time an ISA-speed parallel port takes
// for one register access. Before an operation takes effect the Z80 runs
// until its count of T-states reaches that time, instruction by
// instruction; then a data write sets the PC's lines, and a status read
// gives the Spectrum's lines as they are (data on status bit 3, clock on
// bit 5). So, with no line delays, the Z80 sees a PC write from its next
// instruction on, and the PC sees a Z80 write once the instruction that
// made it has ended; each line's delay (below, and zx/machine.h for the
// PC's lines) comes on top. The
// PC's rests between its polls (real time that no port operation marks)
// do not exist for the Spectrum: run tov with --busy-poll against it.
//
// Leases (versions 2 and 3). After a status read the port runs the Z80 ahead with
// the PC's lines as they are, and stops at the first instruction that
// changes the Spectrum's lines, at a TR-DOS call, at the end of the run or
// at a horizon. If that instruction begins at T-state t_b, every operation
// n with n * A <= t_b finds the Z80 stopped at an instruction boundary no
// later than t_b, where the lines are still those just read, so the lease
// is the number of those operations after this read. The promise is exact
// because the run ahead is the very run the Z80 makes while the PC keeps
// its lines: a lease holds only while tov writes no new value. When tov
// writes a new value sooner (or a message comes before the run ahead's
// last instruction began), the machine goes back to where the run ahead
// began and runs again to the message's time, with the PC's lines as they
// were until then. The horizon starts short and doubles each time tov
// uses a whole lease, so waits inside a transfer cost little running ahead
// and a resting line soon needs few round trips.
//
// With noise on, each status read answered over the socket carries random
// bits besides the two lines, and the reads of its lease repeat them.
//
// The Spectrum's lines cross line drivers too (set_line_timing): a change
// found when the Z80 reaches an operation's time reaches the PC's status
// reads that line's delay later (the data line `data_after_clock` after the
// clock, or before it), plus a slew drawn for each change. A lease ends
// before a change still on its way lands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/leasing_port.h"
#include "zx/line_stats.h"
#include "zx/machine.h"

namespace tov::zx {

inline constexpr std::uint32_t DEFAULT_ACCESS_NS = 1000;
inline constexpr std::uint8_t STATUS_DATA = 0x08;
inline constexpr std::uint8_t STATUS_CLOCK = 0x20;
inline constexpr std::uint8_t STATUS_UNUSED = static_cast<std::uint8_t>(~(STATUS_DATA | STATUS_CLOCK));
inline constexpr std::uint64_t SHORTEST_HORIZON = 128;
inline constexpr std::uint64_t LONGEST_HORIZON = 4 * FRAME_T_STATES;

struct PeerCounts {
    std::uint64_t operations = 0;
    std::uint64_t reads = 0;
    std::uint64_t leases = 0;
    std::uint64_t rollbacks = 0;
};

class SpectrumPort : public sim::LeasingPort {
public:
    // `end_t`: the run ends when the Z80 reaches it (0: no limit).
    SpectrumPort(Machine& machine, std::uint32_t access_ns = DEFAULT_ACCESS_NS, std::uint64_t end_t = 0);

    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;
    std::uint32_t lease() const override;
    void pass(std::uint32_t reads, std::uint32_t writes) override;

    void set_noise(std::uint64_t seed);
    void set_line_timing(const LineTiming& timing) { timing_ = timing; }
    // Tells `stats` of every change of the lines, on either side.
    void set_stats(LineStats* stats) { stats_ = stats; }
    // True once the Z80 has halted with interrupts off or reached end_t.
    bool ended() const { return ended_; }
    const PeerCounts& counts() const { return counts_; }
    // The status value for these Spectrum lines.
    static std::uint8_t status_of(std::uint8_t lines);

private:
    // The emulated time of operation n, in thousandths of a T-state.
    std::uint64_t milli_t(std::uint64_t n) const { return n * access_ns_ * 7 / 2; }
    // Brings the machine to the time of the next operation; `changes` when
    // that operation changes what the Z80 sees.
    void reach_next(bool changes);
    // The Spectrum's lines as the PC's reads find them at `at` (thousandths
    // of a T-state): the changes on their way that have landed by then.
    std::uint8_t lines_seen(std::uint64_t at);
    void schedule_changes(std::uint8_t lines);

    Machine& machine_;
    std::uint64_t access_ns_;
    std::uint64_t end_t_;
    std::uint64_t ops_ = 0;
    bool ended_ = false;
    bool noise_ = false;
    std::uint64_t noise_state_ = 0;
    std::uint8_t answered_ = 0;
    std::uint8_t spectrum_lines_;  // as the last operation found them
    LineStats* stats_ = nullptr;
    struct Change {
        std::uint64_t at_milli_t;
        std::uint8_t line, value;
    };
    static constexpr std::size_t MAX_CHANGES = 16;
    LineTiming timing_;
    std::uint64_t changes_made_ = 0;
    std::array<Change, MAX_CHANGES> changes_{};
    std::size_t change_count_ = 0;
    std::uint8_t seen_;  // the lines as the PC's reads find them
    // The lease of the last read, and the horizon of the next run ahead.
    mutable std::uint32_t granted_ = 0;
    mutable std::uint64_t horizon_ = SHORTEST_HORIZON;
    mutable PeerCounts counts_;
};

}  // namespace tov::zx
