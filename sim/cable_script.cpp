// The simulated cable's peer scripts: a script runs in a thread of its own,
// in strict turns with the PC side (one thread switch per frame operation),
// and the Peer calls it makes.
#include "sim/cable.h"

#include <utility>

namespace tov::sim {

// Starts the script and returns once it waits for its first result or has ended. A finished script
// may be replaced; a running one makes this throw.
void Cable::run(Script script) {
    if (script_thread_.joinable()) {
        if (script_alive_) throw std::logic_error("sim::Cable::run: a script is already running");
        // A finished thread stays joinable, and assigning to a joinable std::thread would
        // terminate the program.
        script_thread_.join();
    }
    script_error_.clear();
    // Held while the thread starts, so the script cannot take its turn until the wait at the end
    // releases the mutex.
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
            // Set together with the turn under the mutex, so the PC side wakes to a script already
            // marked as ended and hand_to_script() no longer waits for it.
            script_alive_ = false;
            turn_ = Turn::pc;
        }
        turn_changed_.notify_all();
    });
    turn_changed_.wait(lock, [&] { return turn_ == Turn::pc; });
}

// Runs on the script's thread: gives the turn to the PC side and sleeps until hand_to_script()
// returns it or close() begins. Closing is tested before the wait too, so a script that catches
// Closed and makes another call gets it again instead of sleeping.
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
    // With no script waiting for a result, nobody would give the turn back and the wait below
    // would not end.
    if (!script_alive_ || !script_waiting_) return;
    turn_ = Turn::script;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [&] { return turn_ == Turn::pc; });
}

// Ends the script first, then the operation under way. The mutex must be free before the join,
// because the script needs it to wake up and to finish, and the join comes before the cleanup
// because an unwinding script may still queue operations.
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
        // Only a receive that has got past rx_start counts as a timed-out frame; a send, or a
        // receive still in rx_start, ends without a reason.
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
    // Queue first, then wait: await_result() lets the PC side run, and it must find the operation
    // there.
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

// For scripts that cannot go on without a frame: unless the script catches the exception, it ends
// there and run() keeps an error text.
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
    // The result says nothing of use here, but Closed can still be thrown through this call.
    cable_.await_result();
}

}  // namespace tov::sim
