// The simulated cable's fault injection: bits inverted either way, lost
// acknowledgements, stalls, stuck lines, noise on the unused status bits and
// random faults from a seed.
#include "sim/cable.h"

#include <algorithm>

namespace tov::sim {

// Also false when no operation is current, so a fault asked for between frames goes into the
// matching next member.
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
    // A stall fits a frame in either direction. Each slot holds one stall, so a second call
    // replaces one not yet taken.
    const bool under_way = frame_under_way(Op::Kind::send) || frame_under_way(Op::Kind::receive);
    (under_way ? stall_ : stall_next_) = PendingStall{bit, port_ops};
}

void Cable::stall(std::uint64_t port_ops) {
    // An absolute count: 50 operations asked for at operation 100 give 150.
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
// Erases one entry per call, so a bit listed twice is hit by two calls for that bit.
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
    // Zero turns random flips off and keeps the modulo from dividing by zero; no number is drawn
    // then. With 1, every bit flips. A listed flip is already used up here, even if chance hits
    // the same bit, and the two count as one.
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
    // Draws from the same fault_state_ as take_flip(), so the order of the calls decides which
    // faults a seed gives.
    if (drop_one_in_ != 0 && next_random(fault_state_) % drop_one_in_ == 0) drop = true;
    if (drop) ++faults_.dropped_acks;
    return drop;
}

bool Cable::take_stall(std::size_t bit) {
    if (!stall_ || stall_->bit != bit) return false;
    // Copied out first, since reset() destroys the value.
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

}  // namespace tov::sim
