// Plans for version 3 of the virtual cable: the line machine of the frame
// under way run ahead on a copy of its position, along the clock edges that
// the PC makes if the transfer goes on. Only what follows whatever the PC's
// data bits are is planned, so the plan holds for any frame the PC sends.
#include <algorithm>

#include "sim/cable.h"

namespace tov::sim {

bool Cable::faults_armed() const {
    return noise_ || stall_ || trace_->port_ops() < stalled_until_ || !flips_.empty() || !received_flips_.empty() ||
           !drops_.empty() || flip_one_in_ != 0 || drop_one_in_ != 0;
}

std::size_t Cable::plan(PlanStep* steps, std::size_t max) const {
    // A slow peer takes a change in at a later read than the one after it;
    // changes not yet taken in, and faults, make the next answers unknown.
    if (options_.step_reads != 1 || !current_ || changes_count_ != 0 || faults_armed() || lease() == 0) return 0;
    const Op& op = *current_;
    // Each step goes to a state that waits for the next edge, with a bit's
    // time counted from the read that sees it.
    const auto lease_after = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(options_.bit_timeout == 0 ? 0 : options_.bit_timeout - 1, UINT32_MAX));
    State state = state_;
    std::size_t bit = bit_;
    std::size_t bytes = rx_bytes_.size();
    std::size_t count = 0;
    while (count < max) {
        PlanStep step{PC_CLOCK_BIT, 0, 0, lease_after};
        switch (state) {
            case State::tx_start_high:
                step.match = PC_CLOCK_BIT;
                state = State::tx_bit_low;
                break;
            case State::tx_bit_low: {
                if (bit == total_bits_) return count;  // the frame ends
                const bool one = ((op.bytes[bit / 8] >> (7 - bit % 8)) & 1) != 0;
                step.status = static_cast<std::uint8_t>(LINE_CLOCK | (one ? LINE_DATA : 0));
                state = State::tx_bit_high;
                break;
            }
            case State::tx_bit_high:
                step.match = PC_CLOCK_BIT;
                ++bit;
                state = State::tx_bit_low;
                break;
            case State::rx_start:
                step.mask = PC_CLOCK_BIT | PC_DATA_BIT;
                step.match = PC_CLOCK_BIT;
                step.status = LINE_ACK;
                state = State::rx_start_low;
                break;
            case State::rx_start_low:
            case State::rx_missed_low:
                state = State::rx_bit_high;
                break;
            case State::rx_bit_high:
                step.match = PC_CLOCK_BIT;
                step.status = LINE_ACK;
                state = State::rx_bit_low;
                break;
            case State::rx_bit_low:
                if (++bit % 8 == 0) {
                    // The byte is in: what happens then must not depend on its value.
                    if (!byte_changes_nothing(++bytes)) return count;
                }
                state = State::rx_bit_high;
                break;
            default:
                // Idle, silent, or a start request whose wait keeps the
                // operation's deadline: nothing to plan.
                return count;
        }
        steps[count++] = step;
    }
    return count;
}

bool Cable::byte_changes_nothing(std::size_t bytes) const {
    const Op& op = *current_;
    if (op.raw) return bytes < op.raw_count;
    // The sync bytes and the length are checked; the payload's length is
    // known once the header is in.
    if (bytes == 3) return true;
    if (bytes <= FRAME_HEADER || rx_bytes_.size() < FRAME_HEADER) return false;
    const std::size_t length = rx_bytes_[2] | (std::size_t{rx_bytes_[3]} << 8);
    return bytes < FRAME_HEADER + length;
}

}  // namespace tov::sim
