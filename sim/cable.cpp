// The simulated cable's line machine: the PC's port operations, the leases
// of the virtual cable and the peer's frame operations, bit by bit.
#include "sim/cable.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tov::sim {

Bytes frame_bytes(const Bytes& payload) {
    Bytes wire(FRAME_HEADER + payload.size());
    wire[0] = FRAME_SYNC_1;
    wire[1] = FRAME_SYNC_2;
    wire[2] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    wire[3] = static_cast<std::uint8_t>((payload.size() >> 8) & 0xFF);
    std::copy(payload.begin(), payload.end(), wire.begin() + FRAME_HEADER);
    return wire;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char item[4];
        std::snprintf(item, sizeof item, "%02X", b);
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

Cable::Cable(CableOptions options) : own_trace_(std::make_unique<Trace>()), trace_(own_trace_.get()), options_(options) {
    if (options_.step_reads == 0) options_.step_reads = 1;
}

Cable::Cable(Trace& trace, CableOptions options) : trace_(&trace), options_(options) {
    if (options_.step_reads == 0) options_.step_reads = 1;
}

Cable::~Cable() { close(); }

// ---------------------------------------------------------------- the port

void Cable::write_data(std::uint8_t value) {
    trace_->record(Trace::Kind::data, value);
    trace_->tick();
    ++data_writes_;
    if (value != pc_lines_ && state_ != State::silent && changes_count_ < changes_.size()) {
        changes_[changes_count_++] = value;
    }
    pc_lines_ = value;
}

void Cable::write_control(std::uint8_t value) {
    trace_->record(Trace::Kind::control, value);
    trace_->tick();
    control_ = value;
}

std::uint8_t Cable::read_status() {
    trace_->tick();
    ++status_reads_;
    if (--reads_to_step_ == 0) {
        reads_to_step_ = options_.step_reads;
        step();
    }
    std::uint8_t status = lines_;
    if (noise_) {
        auto extra = static_cast<std::uint8_t>(next_random(noise_state_) & UNUSED_STATUS_BITS);
        if (extra != 0) {
            ++faults_.noisy_reads;
            status = static_cast<std::uint8_t>(status | extra);
        }
    }
    return status;
}

// ---------------------------------------------------------------- leases

bool Cable::waits_for_change(State state, std::uint8_t pc) {
    const bool clock = (pc & PC_CLOCK_BIT) != 0;
    switch (state) {
        case State::silent:
        case State::idle:
            return true;
        case State::tx_start_low:
        case State::tx_bit_low:
        case State::rx_start_low:
        case State::rx_missed_low:
        case State::rx_bit_low:
            return clock;
        case State::tx_start_high:
        case State::tx_bit_high:
        case State::rx_bit_high:
            return !clock;
        case State::rx_start:
            return (pc & (PC_CLOCK_BIT | PC_DATA_BIT)) != PC_CLOCK_BIT;
    }
    return false;
}

std::uint32_t Cable::lease() const {
    // Noise draws a new value for every read; changes not yet taken in are
    // taken at the next step.
    if (noise_ || changes_count_ != 0) return 0;
    const std::uint64_t now = trace_->port_ops();
    // Operations t with now < t < until are safe when the next event is due at `until`.
    auto before = [now](std::uint64_t until) -> std::uint64_t { return until > now + 1 ? until - now - 1 : 0; };
    if (state_ == State::silent) return 0;  // about to close: it promises nothing
    const bool waits = waits_for_change(state_, pc_lines_);
    // A frozen peer looks at nothing until its stall ends.
    std::uint64_t safe = now < stalled_until_ ? before(stalled_until_) : 0;
    if (waits) safe = std::max(safe, before(deadline_));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(safe, UINT32_MAX));
}

void Cable::pass(std::uint32_t reads, std::uint32_t writes) {
    trace_->advance(std::uint64_t{reads} + writes);
    status_reads_ += reads;
    data_writes_ += writes;
    // The steps those reads would have made changed nothing; only the count
    // of reads to the next step moves on.
    const std::uint32_t every = options_.step_reads;
    reads_to_step_ = (reads_to_step_ - 1 + every - reads % every) % every + 1;
}

// ---------------------------------------------------------------- operations

void Cable::queue_send(const Bytes& payload, std::uint64_t wait) {
    enqueue(Op{Op::Kind::send, frame_bytes(payload), false, 0, wait});
}

void Cable::queue_send_raw(const Bytes& wire, std::uint64_t wait) {
    enqueue(Op{Op::Kind::send, wire, false, 0, wait});
}

void Cable::queue_receive(std::uint64_t wait) { enqueue(Op{Op::Kind::receive, {}, false, 0, wait}); }

void Cable::queue_receive_raw(std::size_t count, std::uint64_t wait) {
    enqueue(Op{Op::Kind::receive, {}, true, count, wait});
}

void Cable::queue_idle(std::uint64_t port_ops) { enqueue(Op{Op::Kind::idle, {}, false, 0, port_ops}); }

void Cable::enqueue(Op op) {
    queue_.push_back(std::move(op));
    if (!current_) start_next();
}

void Cable::start_next() {
    lines_ = 0;
    if (queue_.empty()) {
        state_ = State::silent;
        return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    const Op& op = *current_;
    deadline_ = trace_->port_ops() + op.wait;
    bit_ = 0;
    shift_ = 0;
    rx_bytes_.clear();
    switch (op.kind) {
        case Op::Kind::idle:
            state_ = State::idle;
            break;
        case Op::Kind::send:
            state_ = State::tx_start_low;
            total_bits_ = op.bytes.size() * 8;
            flips_ = std::exchange(flips_next_, {});
            stall_ = std::exchange(stall_next_, std::nullopt);
            break;
        case Op::Kind::receive:
            state_ = State::rx_start;
            drops_ = std::exchange(drops_next_, {});
            received_flips_ = std::exchange(received_flips_next_, {});
            stall_ = std::exchange(stall_next_, std::nullopt);
            break;
    }
}

// One step of the peer. It takes in the changes of the PC lines since its
// last step, in order, as if it had watched them all; the last of them is
// the lines as they are now. Only that last look may end a wait by its
// time-out.
void Cable::step() {
    if (trace_->port_ops() < stalled_until_) {
        changes_count_ = 0;  // frozen: it does not see what happens meanwhile
        return;
    }
    const std::size_t count = changes_count_;
    changes_count_ = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The last change is normally the present level, taken by the look below.
        if (i + 1 < count || changes_[i] != pc_lines_) react(changes_[i], false);
    }
    react(pc_lines_, true);
}

void Cable::react(std::uint8_t pc, bool last_look) {
    const bool timed_out = last_look && wait_over();
    switch (state_) {
        case State::silent:
            return;
        case State::idle:
            if (timed_out) finish(true);
            return;
        case State::tx_start_low:
        case State::tx_start_high:
        case State::tx_bit_low:
        case State::tx_bit_high:
            react_sending(pc, timed_out);
            return;
        case State::rx_start:
        case State::rx_start_low:
        case State::rx_bit_high:
        case State::rx_missed_low:
        case State::rx_bit_low:
            react_receiving(pc, timed_out);
            return;
    }
}

void Cable::step_to(State state, std::uint8_t lines) {
    state_ = state;
    lines_ = lines;
    deadline_ = trace_->port_ops() + options_.bit_timeout;
}

void Cable::react_sending(std::uint8_t pc, bool timed_out) {
    const bool clock = (pc & PC_CLOCK_BIT) != 0;
    switch (state_) {
        case State::tx_start_low:
            if (!clock) {
                // The start request keeps the deadline of the operation.
                state_ = State::tx_start_high;
                lines_ = LINE_CLOCK;
            } else if (timed_out) {
                finish(false);
            }
            return;
        case State::tx_start_high:
            if (clock) {
                step_to(State::tx_bit_low, 0);
            } else if (timed_out) {
                finish(false);
            }
            return;
        case State::tx_bit_low:
            if (!clock) {
                if (bit_ == total_bits_) {
                    finish(true);
                    return;
                }
                if (take_stall(bit_)) return;
                const std::uint8_t byte = current_->bytes[bit_ / 8];
                bool one = ((byte >> (7 - bit_ % 8)) & 1) != 0;
                if (take_flip(bit_)) one = !one;
                step_to(State::tx_bit_high, static_cast<std::uint8_t>(LINE_CLOCK | (one ? LINE_DATA : 0)));
            } else if (timed_out) {
                // Every bit was acknowledged; only the PC's last clock stayed up.
                finish(bit_ == total_bits_);
            }
            return;
        case State::tx_bit_high:
            if (clock) {
                ++bit_;
                step_to(State::tx_bit_low, 0);
            } else if (timed_out) {
                finish(false);
            }
            return;
        default:
            return;
    }
}

void Cable::react_receiving(std::uint8_t pc, bool timed_out) {
    const bool clock = (pc & PC_CLOCK_BIT) != 0;
    switch (state_) {
        case State::rx_start:
            if ((pc & (PC_CLOCK_BIT | PC_DATA_BIT)) == PC_CLOCK_BIT) {
                step_to(State::rx_start_low, LINE_ACK);
            } else if (timed_out) {
                finish(false);
            }
            return;
        case State::rx_start_low:
        case State::rx_missed_low:
            if (!clock) {
                step_to(State::rx_bit_high, 0);
            } else if (timed_out) {
                finish(false, BadFrame::Reason::timed_out);
            }
            return;
        case State::rx_bit_high:
            if (clock) {
                take_bit(pc);
            } else if (timed_out) {
                finish(false, BadFrame::Reason::timed_out);
            }
            return;
        case State::rx_bit_low:
            if (!clock) {
                step_to(State::rx_bit_high, 0);
                if (++bit_ % 8 == 0) {
                    rx_bytes_.push_back(shift_);
                    shift_ = 0;
                    take_byte();
                }
            } else if (timed_out) {
                finish(false, BadFrame::Reason::timed_out);
            }
            return;
        default:
            return;
    }
}

// The PC's clock rose with a bit on its data line: take it, unless a fault
// stalls or drops it.
void Cable::take_bit(std::uint8_t pc) {
    if (take_stall(bit_)) return;
    if (take_drop(bit_)) {
        step_to(State::rx_missed_low, 0);
        return;
    }
    auto one = static_cast<std::uint8_t>(pc & PC_DATA_BIT);
    if (take_received_flip(bit_)) one = static_cast<std::uint8_t>(one ^ PC_DATA_BIT);
    shift_ = static_cast<std::uint8_t>((shift_ << 1) | one);
    step_to(State::rx_bit_low, LINE_ACK);
}

// A byte has come in: check the frame so far and end it when it is complete.
void Cable::take_byte() {
    const Op& op = *current_;
    const std::size_t n = rx_bytes_.size();
    if (op.raw) {
        if (n == op.raw_count) finish(true);
        return;
    }
    if ((n == 1 && rx_bytes_[0] != FRAME_SYNC_1) || (n == 2 && rx_bytes_[1] != FRAME_SYNC_2)) {
        finish(false, BadFrame::Reason::bad_sync);
        return;
    }
    if (n < FRAME_HEADER) return;
    const std::size_t length = rx_bytes_[2] | (std::size_t{rx_bytes_[3]} << 8);
    if (length > FRAME_MAX_PAYLOAD) {
        finish(false, BadFrame::Reason::too_long);
    } else if (n == FRAME_HEADER + length) {
        finish(true);
    }
}

void Cable::record_end(bool ok, std::optional<BadFrame::Reason> bad) {
    const Op& op = *current_;
    result_ = Result{ok, {}};
    switch (op.kind) {
        case Op::Kind::idle:
            break;
        case Op::Kind::send:
            sent_.push_back(SentFrame{op.bytes, bit_, ok});
            break;
        case Op::Kind::receive:
            if (ok) {
                result_.bytes = op.raw ? rx_bytes_ : Bytes(rx_bytes_.begin() + FRAME_HEADER, rx_bytes_.end());
                received_.push_back(result_.bytes);
            } else if (bad) {
                bad_frames_.push_back(BadFrame{rx_bytes_, *bad});
            }
            break;
    }
    current_.reset();
    state_ = State::silent;
    lines_ = 0;
}

void Cable::finish(bool ok, std::optional<BadFrame::Reason> bad) {
    record_end(ok, bad);
    hand_to_script();
    if (!current_) start_next();
}

}  // namespace tov::sim
