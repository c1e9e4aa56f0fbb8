/*
 * Runs a simulated clock, console and port on state held in memory. The Trace is the link between
 * clock and port: the port reports each access to it with tick(), and the clock reads its count of
 * port operations to work out the time. Built on the same Trace, the two agree; built without one,
 * each makes its own. On the console, key_waiting must find a key before read_key may take it.
 */
#include "sim/doubles/doubles.h"

#include "host/pure/cp866.h"

namespace tov::sim {

// ---------------------------------------------------------------- SimClock

SimClock::SimClock() : own_trace_(std::make_unique<Trace>()), trace_(own_trace_.get()) {}
SimClock::SimClock(Trace& trace) : trace_(&trace) {}

void SimClock::delay_ms(std::uint16_t ms) {
    trace_->record(Trace::Kind::delay, ms);
    extra_us_ += std::uint64_t{ms} * 1000;
}

void SimClock::pause_us(std::uint16_t us) {
    trace_->record(Trace::Kind::pause, us);
    extra_us_ += us;
}

// Multiplies before dividing, so costs below a microsecond add up: 5 operations at 300 ns are 1500
// ns and count as 1 µs.
std::uint64_t SimClock::elapsed_us() const { return extra_us_ + trace_->port_ops() * port_op_ns_ / 1000; }

std::int32_t SimClock::seconds() {
    return start_seconds_ + static_cast<std::int32_t>(elapsed_us() / 1'000'000);
}

// Wraps at midnight, which seconds() does not. At the default start, 32707 s gives 32707 / 3600 =
// 9, 545 % 60 = 5 and 32707 % 60 = 7.
host::TimeOfDay SimClock::time_of_day() {
    constexpr std::int32_t DAY = 24 * 3600;
    const std::int32_t now = seconds() % DAY;
    return host::TimeOfDay{now / 3600, now / 60 % 60, now % 60};
}

void SimClock::set_time_of_day(int hours, int minutes, int seconds) {
    start_seconds_ = hours * 3600 + minutes * 60 + seconds;
}

// ---------------------------------------------------------------- SimConsole

bool SimConsole::key_waiting() {
    ++key_tests_;
    if (hook_) hook_(*this);
    key_found_ = !keys_.empty();
    return key_found_;
}

int SimConsole::read_key() {
    if (!key_found_) host::broken_contract("read_key with no key that key_waiting found");
    key_found_ = false;
    int key = keys_.front();
    keys_.pop_front();
    return key;
}

void SimConsole::press(std::string_view keys) {
    // Through unsigned char, codes from 128 up stay positive where char is signed.
    for (char c : keys) keys_.push_back(static_cast<unsigned char>(c));
}

std::string SimConsole::output_utf8() const {
    std::string out(output_.size() * 3 + 1, '\0');
    out.resize(host::cp866_to_utf8(output_.data(), output_.size(), out.data(), out.size()));
    return out;
}

// ---------------------------------------------------------------- ScriptedPort

ScriptedPort::ScriptedPort(std::vector<std::uint8_t> statuses, std::uint8_t after)
    : own_trace_(std::make_unique<Trace>()), trace_(own_trace_.get()), statuses_(std::move(statuses)), after_(after) {}

ScriptedPort::ScriptedPort(Trace& trace, std::vector<std::uint8_t> statuses, std::uint8_t after)
    : trace_(&trace), statuses_(std::move(statuses)), after_(after) {}

void ScriptedPort::write_data(std::uint8_t value) {
    trace_->record(Trace::Kind::data, value);
    trace_->tick();
}

void ScriptedPort::write_control(std::uint8_t value) {
    trace_->record(Trace::Kind::control, value);
    trace_->tick();
}

std::uint8_t ScriptedPort::read_status() {
    trace_->tick();
    ++reads_;
    return next_ < statuses_.size() ? statuses_[next_++] : after_;
}

}  // namespace tov::sim
