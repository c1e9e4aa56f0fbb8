/*
 * Keeps an emulated Spectrum in step with a PC's port: an operation moves ops_ on, and
 * reach_next() runs the Machine to that operation's time before it takes effect. Changes of the
 * Spectrum's lines wait in a small queue, from which lines_seen() hands them to status reads once
 * they land. lease() runs the machine ahead and leaves that run open; pass() books the operations
 * done under the lease, and the next operation keeps or undoes the run, so the three belong in
 * that order.
 */
#include "zx/cable_peer.h"

#include <algorithm>

namespace tov::zx {

namespace {
constexpr std::uint64_t MILLI = 1000;
// Fits in 32 bits, so the cast at the end of lease() cannot cut a long count short.
constexpr std::uint64_t LONGEST_LEASE = 0xFFFFFFFE;
}  // namespace

SpectrumPort::SpectrumPort(Machine& machine, std::uint32_t access_ns, std::uint64_t end_t)
    : machine_(machine),
      access_ns_(access_ns),
      end_t_(end_t),
      spectrum_lines_(machine.spectrum_lines()),
      seen_(machine.spectrum_lines()) {}

void SpectrumPort::schedule_changes(std::uint8_t lines) {
    const std::uint8_t changed = static_cast<std::uint8_t>(lines ^ spectrum_lines_);
    // The count of changes goes into the draw, so changes under one seed differ in slew while a
    // repeated run draws the same ones.
    std::uint64_t draw = timing_.seed ^ 0xC0FFEEULL ^ ++changes_made_;
    for (std::uint8_t line : {LINE_CLOCK_BIT, LINE_DATA_BIT}) {
        if ((changed & line) == 0) continue;
        double delay = line == LINE_DATA_BIT ? timing_.data_after_clock : 0;
        // With data_after_clock at -7 the data line gets -7 + 7 = 0 and the clock 0 + 7 = 7, so
        // neither delay falls below zero.
        if (timing_.data_after_clock < 0) delay -= timing_.data_after_clock;  // the clock is the later one
        draw = draw * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top ten bits give 0 to 1023, so the slew runs from nothing to the whole of
        // timing_.slew.
        delay += timing_.slew * static_cast<double>(draw >> 54) / 1023;
        // Found at this operation: without a delay the operation sees it.
        std::uint64_t at = milli_t(ops_) + static_cast<std::uint64_t>(delay * MILLI);
        // A line's changes land in the order they were made.
        for (std::size_t i = 0; i < change_count_; ++i)
            if (changes_[i].line == line) at = std::max(at, changes_[i].at_milli_t);
        // A full queue lands its oldest entry ahead of time, which frees at least that slot for
        // the new change.
        if (change_count_ == MAX_CHANGES) lines_seen(changes_[0].at_milli_t);
        changes_[change_count_++] = {at, line, static_cast<std::uint8_t>(lines & line)};
    }
}

// Folds the changes due by `at` into seen_ and closes up the rest in their order. A folded change
// leaves the queue, so a later call with an earlier time cannot take it back.
std::uint8_t SpectrumPort::lines_seen(std::uint64_t at) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < change_count_; ++i) {
        const Change& c = changes_[i];
        if (c.at_milli_t <= at) {
            seen_ = static_cast<std::uint8_t>((seen_ & ~c.line) | c.value);
        } else {
            changes_[kept++] = c;
        }
    }
    change_count_ = kept;
    return seen_;
}

void SpectrumPort::set_noise(std::uint64_t seed) {
    noise_ = true;
    noise_state_ = seed ^ 0x5A5A5A5A5A5A5A5AULL;
}

std::uint8_t SpectrumPort::status_of(std::uint8_t lines) {
    return static_cast<std::uint8_t>(((lines & LINE_DATA_BIT) ? STATUS_DATA : 0) |
                                     ((lines & LINE_CLOCK_BIT) ? STATUS_CLOCK : 0));
}

void SpectrumPort::reach_next(bool changes) {
    const std::uint64_t n = ops_ + 1;
    if (machine_.scouting()) {
        // The run ahead is the Z80's true course up to this operation only
        // if the PC's lines stay and the operation comes after the last
        // instruction it ran had begun.
        if (changes || machine_.step_start() * MILLI >= milli_t(n)) {
            machine_.rollback();
            ++counts_.rollbacks;
            horizon_ = SHORTEST_HORIZON;
        } else {
            machine_.commit();
        }
    }
    // Must come before schedule_changes(), which times its changes from ops_.
    ops_ = n;
    ++counts_.operations;
    // Operations still count after the end, but the machine stands still.
    if (ended_) return;
    // Rounds up to whole T-states: at 1000 ns per access operation 1 comes at 3500 thousandths, so
    // the target is T-state 4.
    std::uint64_t target = (milli_t(n) + MILLI - 1) / MILLI;
    if (end_t_ != 0) target = std::min(target, end_t_);
    machine_.run_until(target);
    ended_ = machine_.halted() || (end_t_ != 0 && machine_.t_states() >= end_t_);
    const std::uint8_t lines = machine_.spectrum_lines();
    if (lines != spectrum_lines_) {
        if (stats_ != nullptr) stats_->spectrum_changed(counts_.reads, machine_.t_states(), lines);
        schedule_changes(lines);
    }
    spectrum_lines_ = lines;
}

void SpectrumPort::write_data(std::uint8_t value) {
    const bool changes = (value & LINES) != machine_.pc_lines();
    // The Z80 must reach this operation with the old lines. Setting the new ones first would show
    // them too early, and a rollback would lose them.
    reach_next(changes);
    machine_.set_pc_lines(value, milli_t(ops_));
    if (changes && stats_ != nullptr) stats_->pc_changed(counts_.reads, machine_.t_states(), value & LINES);
}

void SpectrumPort::write_control(std::uint8_t) { reach_next(false); }

std::uint8_t SpectrumPort::read_status() {
    ++counts_.reads;
    reach_next(false);
    answered_ = status_of(lines_seen(milli_t(ops_)));
    if (noise_) {
        noise_state_ = noise_state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // Noise goes only into the bits outside the two lines. It comes from the top of the
        // generator's state, because the low bits of such a generator repeat quickly.
        answered_ = static_cast<std::uint8_t>(answered_ | (static_cast<std::uint8_t>(noise_state_ >> 56) & STATUS_UNUSED));
    }
    return answered_;
}

std::uint32_t SpectrumPort::lease() const {
    granted_ = 0;
    if (ended_) return 0;
    // Run ahead with the PC's lines as they are until the Spectrum's lines
    // change; t_b is when the instruction that changes them begins.
    machine_.begin_scout();
    const std::uint8_t lines = machine_.spectrum_lines();
    std::uint64_t limit = machine_.t_states() + horizon_;
    if (end_t_ != 0) limit = std::min(limit, end_t_);
    std::uint64_t t_b = machine_.t_states();
    for (;;) {
        // Tested before each step, so no trap is served inside the run ahead.
        if (machine_.halted() || machine_.at_trap() || machine_.t_states() >= limit) {
            t_b = machine_.t_states();
            break;
        }
        machine_.step();
        if (machine_.spectrum_lines() != lines) {
            t_b = machine_.step_start();
            break;
        }
    }
    // The last operation n with milli_t(n) <= t_b, and before the first
    // change on its way lands.
    std::uint64_t until = t_b * MILLI;
    for (std::size_t i = 0; i < change_count_; ++i) until = std::min(until, changes_[i].at_milli_t - 1);  // at >= 1: after op 0
    // Turns milli_t() round, and the loops below mend its rounding. With 1000 ns per access and
    // until = 100000 this gives 28: operation 28 is at 98000 and 29 at 101500. If ops_ is 10, the
    // lease is 18.
    std::uint64_t last = until * 2 / (access_ns_ * 7);
    while (milli_t(last + 1) <= until) ++last;
    while (last > ops_ && milli_t(last) > until) --last;
    granted_ = static_cast<std::uint32_t>(std::min(last > ops_ ? last - ops_ : 0, LONGEST_LEASE));
    if (granted_ != 0) ++counts_.leases;
    return granted_;
}

void SpectrumPort::pass(std::uint32_t reads, std::uint32_t writes) {
    const std::uint64_t used = std::uint64_t{reads} + writes;
    // Only the count moves here; the machine catches up in the next reach_next().
    ops_ += used;
    counts_.operations += used;
    counts_.reads += reads;
    // A lease used in part leaves the horizon as it is.
    if (used == granted_ && granted_ != 0) horizon_ = std::min(horizon_ * 2, LONGEST_HORIZON);
    granted_ = 0;
}

}  // namespace tov::zx
