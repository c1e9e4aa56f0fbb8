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

namespace {
constexpr std::uint8_t PC_DATA_BIT = 0x01;
constexpr std::uint8_t PC_CLOCK_BIT = 0x02;
}  // namespace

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

std::uint32_t Cable::lease() const {
    // Noise draws a new value for every read; changes not yet taken in are
    // taken at the next step.
    if (noise_ || changes_count_ != 0) return 0;
    const std::uint64_t now = trace_->port_ops();
    // Operations t with now < t < until are safe when the next event is due at `until`.
    auto before = [now](std::uint64_t until) -> std::uint64_t { return until > now + 1 ? until - now - 1 : 0; };
    const bool clock = (pc_lines_ & PC_CLOCK_BIT) != 0;
    bool waits = true;  // the state waits for a change of the PC lines (or its time-out)
    switch (state_) {
        case State::silent:
            return UINT32_MAX;
        case State::idle:
            break;
        case State::tx_start_low:
        case State::tx_bit_low:
        case State::rx_start_low:
        case State::rx_missed_low:
        case State::rx_bit_low:
            waits = clock;
            break;
        case State::tx_start_high:
        case State::tx_bit_high:
        case State::rx_bit_high:
            waits = !clock;
            break;
        case State::rx_start:
            waits = (pc_lines_ & (PC_CLOCK_BIT | PC_DATA_BIT)) != PC_CLOCK_BIT;
            break;
    }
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
    if (state_ == State::silent) return;
    const std::uint64_t now = trace_->port_ops();
    const bool clock = (pc & PC_CLOCK_BIT) != 0;
    const bool timed_out = last_look && wait_over();
    auto next = [&](State state, std::uint8_t lines) {
        state_ = state;
        lines_ = lines;
        deadline_ = now + options_.bit_timeout;
    };

    switch (state_) {
        case State::silent:
            return;
        case State::idle:
            if (timed_out) finish(true);
            return;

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
                next(State::tx_bit_low, 0);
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
                next(State::tx_bit_high, static_cast<std::uint8_t>(LINE_CLOCK | (one ? LINE_DATA : 0)));
            } else if (timed_out) {
                // Every bit was acknowledged; only the PC's last clock stayed up.
                finish(bit_ == total_bits_);
            }
            return;
        case State::tx_bit_high:
            if (clock) {
                ++bit_;
                next(State::tx_bit_low, 0);
            } else if (timed_out) {
                finish(false);
            }
            return;

        case State::rx_start:
            if ((pc & (PC_CLOCK_BIT | PC_DATA_BIT)) == PC_CLOCK_BIT) {
                next(State::rx_start_low, LINE_ACK);
            } else if (timed_out) {
                finish(false);
            }
            return;
        case State::rx_start_low:
            if (!clock) {
                next(State::rx_bit_high, 0);
            } else if (timed_out) {
                finish(false, BadFrame::Reason::timed_out);
            }
            return;
        case State::rx_bit_high:
            if (clock) {
                if (take_stall(bit_)) return;
                if (take_drop(bit_)) {
                    next(State::rx_missed_low, 0);
                    return;
                }
                auto one = static_cast<std::uint8_t>(pc & PC_DATA_BIT);
                if (take_received_flip(bit_)) one = static_cast<std::uint8_t>(one ^ PC_DATA_BIT);
                shift_ = static_cast<std::uint8_t>((shift_ << 1) | one);
                next(State::rx_bit_low, LINE_ACK);
            } else if (timed_out) {
                finish(false, BadFrame::Reason::timed_out);
            }
            return;
        case State::rx_missed_low:
            if (!clock) {
                next(State::rx_bit_high, 0);
            } else if (timed_out) {
                finish(false, BadFrame::Reason::timed_out);
            }
            return;
        case State::rx_bit_low:
            if (!clock) {
                next(State::rx_bit_high, 0);
                if (++bit_ % 8 == 0) {
                    rx_bytes_.push_back(shift_);
                    shift_ = 0;
                    take_byte();
                }
            } else if (timed_out) {
                finish(false, BadFrame::Reason::timed_out);
            }
            return;
    }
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

// ---------------------------------------------------------------- faults

bool Cable::frame_under_way(Op::Kind kind) const { return current_ && current_->kind == kind; }

void Cable::flip_bit(std::size_t bit) {
    (frame_under_way(Op::Kind::send) ? flips_ : flips_next_).push_back(bit);
}

void Cable::flip_received_bit(std::size_t bit) {
    (frame_under_way(Op::Kind::receive) ? received_flips_ : received_flips_next_).push_back(bit);
}

void Cable::drop_ack(std::size_t bit) {
    (frame_under_way(Op::Kind::receive) ? drops_ : drops_next_).push_back(bit);
}

void Cable::stall_at_bit(std::size_t bit, std::uint64_t port_ops) {
    const bool under_way = frame_under_way(Op::Kind::send) || frame_under_way(Op::Kind::receive);
    (under_way ? stall_ : stall_next_) = PendingStall{bit, port_ops};
}

void Cable::stall(std::uint64_t port_ops) {
    stalled_until_ = trace_->port_ops() + port_ops;
    deadline_ += port_ops;  // the peer was not watching, its waits did not run
    ++faults_.stalls;
}

void Cable::set_noise(std::uint64_t seed) {
    noise_ = true;
    noise_state_ = seed;
}

void Cable::set_random_faults(std::uint64_t seed, std::uint32_t flip_one_in, std::uint32_t drop_one_in) {
    fault_state_ = seed;
    flip_one_in_ = flip_one_in;
    drop_one_in_ = drop_one_in;
}

namespace {
bool take_listed(std::vector<std::size_t>& bits, std::size_t bit) {
    if (bits.empty()) return false;
    auto it = std::find(bits.begin(), bits.end(), bit);
    if (it == bits.end()) return false;
    bits.erase(it);
    return true;
}
}  // namespace

bool Cable::take_flip(std::size_t bit) {
    bool flip = take_listed(flips_, bit);
    if (flip_one_in_ != 0 && next_random(fault_state_) % flip_one_in_ == 0) flip = true;
    if (flip) ++faults_.flipped_bits;
    return flip;
}

bool Cable::take_received_flip(std::size_t bit) {
    bool flip = take_listed(received_flips_, bit);
    if (flip) ++faults_.flipped_received_bits;
    return flip;
}

bool Cable::take_drop(std::size_t bit) {
    bool drop = take_listed(drops_, bit);
    if (drop_one_in_ != 0 && next_random(fault_state_) % drop_one_in_ == 0) drop = true;
    if (drop) ++faults_.dropped_acks;
    return drop;
}

bool Cable::take_stall(std::size_t bit) {
    if (!stall_ || stall_->bit != bit) return false;
    const std::uint64_t ops = stall_->ops;
    stall_.reset();
    stall(ops);
    return true;
}

// splitmix64: small, fast and the same on every machine.
std::uint64_t Cable::next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// ---------------------------------------------------------------- scripts

void Cable::run(Script script) {
    if (script_thread_.joinable()) {
        if (script_alive_) throw std::logic_error("sim::Cable::run: a script is already running");
        script_thread_.join();
    }
    script_error_.clear();
    std::unique_lock lock(mutex_);
    closing_ = false;
    script_alive_ = true;
    script_waiting_ = false;
    turn_ = Turn::script;
    script_thread_ = std::thread([this, body = std::move(script)] {
        {
            std::unique_lock start(mutex_);
            turn_changed_.wait(start, [&] { return turn_ == Turn::script || closing_; });
        }
        if (!closing_) {
            try {
                Peer peer(*this);
                body(peer);
            } catch (const Closed&) {
                // The PC side is finished; the script is unwound.
            } catch (const std::exception& e) {
                script_error_ = e.what();
            } catch (...) {
                script_error_ = "the peer script threw something that is not a std::exception";
            }
        }
        {
            std::lock_guard end(mutex_);
            script_alive_ = false;
            turn_ = Turn::pc;
        }
        turn_changed_.notify_all();
    });
    turn_changed_.wait(lock, [&] { return turn_ == Turn::pc; });
}

Cable::Result Cable::await_result() {
    std::unique_lock lock(mutex_);
    if (closing_) throw Closed{};
    script_waiting_ = true;
    turn_ = Turn::pc;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [&] { return turn_ == Turn::script || closing_; });
    script_waiting_ = false;
    if (closing_) throw Closed{};
    return result_;
}

void Cable::hand_to_script() {
    std::unique_lock lock(mutex_);
    if (!script_alive_ || !script_waiting_) return;
    turn_ = Turn::script;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [&] { return turn_ == Turn::pc; });
}

void Cable::close() {
    if (script_thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        turn_changed_.notify_all();
        script_thread_.join();
    }
    if (current_) {
        const bool receiving = current_->kind == Op::Kind::receive && state_ != State::rx_start;
        record_end(false, receiving ? std::optional{BadFrame::Reason::timed_out} : std::nullopt);
    }
    queue_.clear();
    state_ = State::silent;
    lines_ = 0;
    stalled_until_ = 0;
    changes_count_ = 0;
}

// ---------------------------------------------------------------- Peer

bool Peer::send(const Bytes& payload, std::uint64_t wait) {
    cable_.queue_send(payload, wait);
    return cable_.await_result().ok;
}

bool Peer::send_raw(const Bytes& wire, std::uint64_t wait) {
    cable_.queue_send_raw(wire, wait);
    return cable_.await_result().ok;
}

std::optional<Bytes> Peer::receive(std::uint64_t wait) {
    cable_.queue_receive(wait);
    Cable::Result result = cable_.await_result();
    if (!result.ok) return std::nullopt;
    return std::move(result.bytes);
}

std::optional<Bytes> Peer::receive_raw(std::size_t count, std::uint64_t wait) {
    cable_.queue_receive_raw(count, wait);
    Cable::Result result = cable_.await_result();
    if (!result.ok) return std::nullopt;
    return std::move(result.bytes);
}

Bytes Peer::expect_frame(std::uint64_t wait) {
    std::optional<Bytes> got = receive(wait);
    if (!got) {
        throw ScriptFailure("peer: no frame came within " + std::to_string(wait) + " port operations (at op " +
                            std::to_string(now()) + ")");
    }
    return *got;
}

void Peer::expect(const Bytes& expected, std::uint64_t wait) {
    std::optional<Bytes> got = receive(wait);
    if (!got) {
        throw ScriptFailure("peer: expected the frame [" + hex(expected) + "], none came within " +
                            std::to_string(wait) + " port operations (at op " + std::to_string(now()) + ")");
    }
    if (*got != expected) {
        throw ScriptFailure("peer: expected the frame [" + hex(expected) + "], got [" + hex(*got) + "]");
    }
}

void Peer::idle(std::uint64_t port_ops) {
    cable_.queue_idle(port_ops);
    cable_.await_result();
}

}  // namespace tov::sim
