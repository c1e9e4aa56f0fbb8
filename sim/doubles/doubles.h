// Test doubles for the PC's host services: a clock that runs on simulated
// time, a console that records what is written and plays queued keys, and a
// port that plays a fixed list of status values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "sim/trace.h"

namespace tov::sim {

// Simulated time is the sum of the delays and pauses asked for and the port operations
// done (at a settable cost each, 1 µs by default). The time of day starts at
// 09:05:07 unless set.
class SimClock : public host::Clock {
public:
    SimClock();
    explicit SimClock(Trace& trace);

    // Records the delay in the trace and lets that much simulated time pass.
    void delay_ms(std::uint16_t ms) override;
    // Records the pause in the trace and lets that much simulated time pass.
    void pause_us(std::uint16_t us) override;
    host::TimeOfDay time_of_day() override;
    std::int32_t seconds() override;

    void set_port_op_ns(std::uint64_t ns) { port_op_ns_ = ns; }
    // The time of day at simulated time 0.
    void set_time_of_day(int hours, int minutes, int seconds);
    // Lets simulated time pass without a delay call (the PC busy elsewhere).
    void advance_ms(std::uint64_t ms) { extra_us_ += ms * 1000; }

    // Simulated microseconds since the start.
    std::uint64_t elapsed_us() const;
    Trace& trace() { return *trace_; }

private:
    std::unique_ptr<Trace> own_trace_;
    Trace* trace_;
    std::uint64_t port_op_ns_ = 1000;
    std::uint64_t extra_us_ = 0;  // delays, pauses and advances
    std::int32_t start_seconds_ = 9 * 3600 + 5 * 60 + 7;
};

// Keeps every byte written (CP866, as the core writes it) and hands out
// queued key codes, under the console's contract: each read_key takes the
// key that the key_waiting before it found.
class SimConsole : public host::Console {
public:
    void clear_screen() override { ++clears_; }
    void write(const char* bytes, std::size_t count) override { output_.append(bytes, count); }
    bool key_waiting() override;
    // The key that key_waiting found; with none found since the last
    // read_key, a broken contract.
    int read_key() override;

    const std::string& output() const { return output_; }
    // The output turned into UTF-8, for readable messages.
    std::string output_utf8() const;
    void clear_output() { output_.clear(); }
    int clears() const { return clears_; }
    std::uint64_t key_tests() const { return key_tests_; }

    void press(int key) { keys_.push_back(key); }
    void press(std::string_view keys);
    // Called at every key test before the queue is looked at, so that a test
    // can press a key when something has happened (say, the peer script ended).
    void on_key_test(std::function<void(SimConsole&)> hook) { hook_ = std::move(hook); }

private:
    std::string output_;
    std::deque<int> keys_;
    bool key_found_ = false;  // key_waiting found the key in front of keys_
    std::function<void(SimConsole&)> hook_;
    std::uint64_t key_tests_ = 0;
    int clears_ = 0;
};

// A port that answers status reads from a list and records the writes: for
// driving the line protocol through exact status values.
class ScriptedPort : public host::Port {
public:
    // Reads return `statuses` in order, then `after` for ever.
    explicit ScriptedPort(std::vector<std::uint8_t> statuses, std::uint8_t after = 0);
    ScriptedPort(Trace& trace, std::vector<std::uint8_t> statuses, std::uint8_t after = 0);

    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;

    std::uint64_t status_reads() const { return reads_; }
    // Statuses not yet read from the list.
    std::size_t statuses_left() const { return statuses_.size() - next_; }
    std::vector<std::uint8_t> data_writes() const { return trace_->data_writes(); }
    Trace& trace() { return *trace_; }

private:
    std::unique_ptr<Trace> own_trace_;
    Trace* trace_;
    std::vector<std::uint8_t> statuses_;
    std::size_t next_ = 0;
    std::uint8_t after_;
    std::uint64_t reads_ = 0;
};

}  // namespace tov::sim
