#include "zx/cable_peer.h"

#include <algorithm>

namespace tov::zx {

namespace {
constexpr std::uint64_t MILLI = 1000;
constexpr std::uint64_t LONGEST_LEASE = 0xFFFFFFFE;
}  // namespace

SpectrumPort::SpectrumPort(Machine& machine, std::uint32_t access_ns, std::uint64_t end_t)
    : machine_(machine), access_ns_(access_ns), end_t_(end_t), spectrum_lines_(machine.spectrum_lines()) {}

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
    ops_ = n;
    ++counts_.operations;
    if (ended_) return;
    std::uint64_t target = (milli_t(n) + MILLI - 1) / MILLI;
    if (end_t_ != 0) target = std::min(target, end_t_);
    machine_.run_until(target);
    ended_ = machine_.halted() || (end_t_ != 0 && machine_.t_states() >= end_t_);
    const std::uint8_t lines = machine_.spectrum_lines();
    if (lines != spectrum_lines_ && stats_ != nullptr) stats_->spectrum_changed(counts_.reads, machine_.t_states(), lines);
    spectrum_lines_ = lines;
}

void SpectrumPort::write_data(std::uint8_t value) {
    const bool changes = (value & LINES) != machine_.pc_lines();
    reach_next(changes);
    machine_.set_pc_lines(value, milli_t(ops_));
    if (changes && stats_ != nullptr) stats_->pc_changed(counts_.reads, machine_.t_states(), value & LINES);
}

void SpectrumPort::write_control(std::uint8_t) { reach_next(false); }

std::uint8_t SpectrumPort::read_status() {
    ++counts_.reads;
    reach_next(false);
    answered_ = status_of(machine_.spectrum_lines());
    if (noise_) {
        noise_state_ = noise_state_ * 6364136223846793005ULL + 1442695040888963407ULL;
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
    // The last operation n with milli_t(n) <= t_b.
    std::uint64_t last = t_b * MILLI * 2 / (access_ns_ * 7);
    while (milli_t(last + 1) <= t_b * MILLI) ++last;
    while (last > ops_ && milli_t(last) > t_b * MILLI) --last;
    granted_ = static_cast<std::uint32_t>(std::min(last > ops_ ? last - ops_ : 0, LONGEST_LEASE));
    if (granted_ != 0) ++counts_.leases;
    return granted_;
}

void SpectrumPort::pass(std::uint32_t reads, std::uint32_t writes) {
    const std::uint64_t used = std::uint64_t{reads} + writes;
    ops_ += used;
    counts_.operations += used;
    counts_.reads += reads;
    if (used == granted_ && granted_ != 0) horizon_ = std::min(horizon_ * 2, LONGEST_HORIZON);
    granted_ = 0;
}

}  // namespace tov::zx
