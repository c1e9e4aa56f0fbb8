/*
 * Settles data writes and status reads on this side for as long as the peer's last answer covers
 * them. answer() loads a lease and a plan; write_data() and read_status() use them up and count
 * what they used, and take_report() turns the counts into a message. A write that is not covered
 * ends the lease itself, while after such a read the caller calls end_lease(). From then on
 * nothing is covered until the next answer().
 */
#include "host/ports/cable_codec.h"

#include <atomic>

namespace tov::host {

namespace {
// Least significant byte first: 258 becomes 2, 1, 0, 0.
void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Each byte is widened before its shift, since a top byte of 128 or more shifted by 24 does not
// fit a plain int.
std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
}  // namespace

// A step is reported even when both counts are zero, because its data write went out in no other
// message.
void CableCodec::take_report(CableReport& report) {
    report.size = 0;
    if (in_step_) {
        report.bytes[0] = CABLE_STEP;
        report.bytes[1] = static_cast<std::uint8_t>(last_data_);
        put32(report.bytes + 2, lease_reads_);
        put32(report.bytes + 6, lease_writes_);
        report.size = CABLE_STEP_MESSAGE;
    } else if (lease_reads_ != 0 || lease_writes_ != 0) {
        report.bytes[0] = CABLE_USED;
        put32(report.bytes + 1, lease_reads_);
        put32(report.bytes + 5, lease_writes_);
        report.size = CABLE_USED_MESSAGE;
    }
    in_step_ = false;
    lease_reads_ = lease_writes_ = 0;
}

void CableCodec::end_lease(CableReport& report) {
    take_report(report);
    lease_left_ = 0;
    plan_count_ = plan_next_ = 0;
    step_read_due_ = false;
}

bool CableCodec::takes_step(std::uint8_t value, CableReport& report) {
    // The step's write is one of the lease's operations.
    if (lease_left_ == 0 || plan_next_ == plan_count_) return false;
    const PlanStep& step = plan_[plan_next_];
    // Only the bits in the mask count: mask 0x0F with match 0x05 takes 0x35 as well as 0x05.
    if ((value & step.mask) != step.match) return false;
    // Must come before last_data_ and in_step_ change, as it reports what was used up to this
    // write. The new step's own report is left to a later call.
    take_report(report);
    ++plan_next_;
    // The value before the flag: a signal handler that reports the step
    // finds it whole.
    last_data_ = value;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_step_ = true;
    step_read_due_ = true;
    lease_status_ = step.status;
    // Only the read right after the write is the step's: anything else first
    // ends the plan.
    lease_left_ = 0;
    return true;
}

bool CableCodec::write_data(std::uint8_t value, CableReport& report) {
    report.size = 0;
    // Repeating the last value spends one operation and leaves the plan where it is.
    if (lease_left_ != 0 && value == last_data_) {
        --lease_left_;
        ++lease_writes_;
        return true;
    }
    if (takes_step(value, report)) return true;
    end_lease(report);
    last_data_ = value;
    return false;
}

bool CableCodec::read_status(std::uint8_t& status) {
    if (step_read_due_) {
        // The plan's answer to the read right after the step's write.
        step_read_due_ = false;
        // plan_next_ already points past the step under way, hence the - 1. This read is counted
        // but not charged: a step with a lease of 5 covers five more operations after it.
        lease_left_ = plan_[plan_next_ - 1].lease;
    } else if (lease_left_ != 0) {
        --lease_left_;
    } else {
        return false;
    }
    ++lease_reads_;
    ++leased_reads_;
    status = lease_status_;
    return true;
}

void CableCodec::answer(std::uint8_t status, std::uint32_t lease, const std::uint8_t* steps, std::size_t count) {
    lease_status_ = status;
    lease_left_ = lease;
    for (std::size_t i = 0; i < count && i < CABLE_PLAN_STEPS; ++i) {
        const std::uint8_t* at = steps + i * CABLE_PLAN_STEP;
        plan_[i] = PlanStep{at[0], at[1], at[2], get32(at + 3)};
    }
    plan_count_ = count;
    plan_next_ = 0;
}

// Unlike end_lease(), makes no report and leaves the used counts as they are.
void CableCodec::forget() {
    lease_left_ = 0;
    plan_count_ = plan_next_ = 0;
    step_read_due_ = false;
}

}  // namespace tov::host
