// The shared record of a simulated run: every write the PC makes to the port
// and every delay and idle pause it asks for, in the order they happened, and the count of
// port operations, which is the simulated cable's measure of time.
//
// One Trace is shared by the Cable (or a ScriptedPort) and the SimClock of a
// test, so that one ordered list shows "control 0C, delay 50, control 08"
// before the first data write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tov::sim {

class Trace {
public:
    enum class Kind : std::uint8_t { data, control, delay, pause };

    struct Event {
        std::uint64_t at_op;   // port operations done before this event
        std::uint16_t value;   // register value, milliseconds for a delay, microseconds for a pause
        Kind kind;
        bool operator==(const Event&) const = default;
    };

    // At most this many events are kept by default (16 bytes each); later
    // ones are only counted, so that an endless run stays bounded.
    static constexpr std::size_t DEFAULT_CAPACITY = std::size_t{1} << 20;

    // One port operation happened (called by the port for every read and write).
    void tick() { ++port_ops_; }
    // `count` port operations that changed nothing and record no event.
    void advance(std::uint64_t count) { port_ops_ += count; }
    std::uint64_t port_ops() const { return port_ops_; }

    void record(Kind kind, std::uint16_t value) {
        if (events_.size() < capacity_) {
            events_.push_back(Event{port_ops_, value, kind});
        } else {
            ++dropped_;
        }
    }

    const std::vector<Event>& events() const { return events_; }
    std::uint64_t dropped() const { return dropped_; }
    void set_capacity(std::size_t capacity) { capacity_ = capacity; }
    // Forgets the events (not the port-operation count).
    void clear() {
        events_.clear();
        dropped_ = 0;
    }

    // The values of one kind of event, in order.
    std::vector<std::uint16_t> values(Kind kind) const;
    std::vector<std::uint8_t> data_writes() const;
    std::vector<std::uint8_t> control_writes() const;
    std::vector<std::uint16_t> delays() const { return values(Kind::delay); }
    std::vector<std::uint16_t> pauses() const { return values(Kind::pause); }

    // Events [first, first + count) as text, for assertions and messages:
    // "C0C delay50 C08 D02 D00 pause800" (register values in hex, delays in
    // ms, pauses in µs).
    std::string text(std::size_t first = 0, std::size_t count = SIZE_MAX) const;

private:
    std::vector<Event> events_;
    std::size_t capacity_ = DEFAULT_CAPACITY;
    std::uint64_t dropped_ = 0;
    std::uint64_t port_ops_ = 0;
};

}  // namespace tov::sim
