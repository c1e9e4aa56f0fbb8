/*
 * Checks the cable by driving the two output lines and reading back the two input lines, either as
 * a pass-or-fail loopback test or as an open-ended watch. The loopback test records what each
 * input showed for each output value, has that record judged once per line, and turns the two
 * verdicts into report lines and a result. The watch judges nothing: it polls, prints changes and
 * steps the outputs until its callback asks for the end. Both walk the same table of output
 * values, report straight to a file descriptor and leave both outputs low when they finish.
 */
#include "host/process/line_test.h"

#include <unistd.h>

#include <string>

#include "host/base/eintr.h"

namespace tov::host {

namespace {
// The output values in the order they are driven: one line changes at a time.
constexpr std::array<std::uint8_t, 4> STEPS = {0, PC_DATA_BIT, PC_DATA_BIT | PC_CLOCK_BIT, PC_CLOCK_BIT};
// After each change of the outputs: a rest for the lines to settle, then
// reads that must all agree.
constexpr std::uint16_t SETTLE_MS = 2;
// Counts the first read too, so 15 later reads are compared with it.
constexpr int READS_PER_STEP = 16;
// The watch: a look at the inputs every WATCH_POLL_MS, a step of the outputs
// every WATCH_STEP_POLLS looks (about a second).
constexpr std::uint16_t WATCH_POLL_MS = 10;
constexpr int WATCH_STEP_POLLS = 100;
// The start-up pulse of the control register that the program also gives.
constexpr std::uint8_t CONTROL_PULSE = 0x0C;
// Differs from the pulse value in bit 0x04 alone, so only that bit changes when the pulse ends.
constexpr std::uint8_t CONTROL_IDLE = 0x08;
constexpr std::uint16_t CONTROL_PULSE_MS = 50;

// A write may take only part of the text, so the loop goes on from where it stopped. On an error
// the rest is dropped silently: a lost report changes neither the verdict nor the return value.
void say(int fd, const std::string& text) {
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = retry_interrupted([&] { return ::write(fd, at, left); });
        if (n <= 0) return;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string named(const char* line, const std::string& where) {
    return where.empty() ? std::string(line) : std::string(line) + " (" + where + ")";
}

// Outputs 0x01 with status 0x20 give "PC data 1, PC clock 0  ->  peer data 0, peer clock 1". Every
// result has the same length, so in the live watch a new line fully covers the old one.
std::string levels(std::uint8_t outputs, std::uint8_t status) {
    auto bit = [](bool on) { return on ? "1" : "0"; };
    return std::string("PC data ") + bit(outputs & PC_DATA_BIT) + ", PC clock " + bit(outputs & PC_CLOCK_BIT) +
           "  ->  peer data " + bit(status & PEER_DATA_BIT) + ", peer clock " + bit(status & PEER_CLOCK_BIT);
}

const char* hint(LineVerdict verdict) {
    switch (verdict) {
    case LineVerdict::arrives: return "";
    case LineVerdict::stuck_low: return "no high level arrives: a broken wire, no ground wire, or the wires are on another port than --port names";
    case LineVerdict::stuck_high:
        return "the input stays high: it is not wired (an open input of a parallel port reads high) or touches +5 V";
    case LineVerdict::crossed: return "the two wires are swapped at one end";
    case LineVerdict::inverted: return "the level arrives inverted: something on the way inverts it";
    case LineVerdict::unsteady: return "the level changes by itself: a loose contact or a wire that picks up noise";
    case LineVerdict::follows_nothing: return "the input follows neither output: check the wiring table";
    }
    // Reached only by a value outside the enumeration; with no default case, a compiler can warn
    // when a new verdict has no text here.
    return "";
}
}  // namespace

// Every explanation starts out true and is struck out by the first output value that contradicts
// it. With own 1 and other 2, seen {0,0,1,1} rules out "follows" at value 1 and leaves only
// "crossed". An unsteady line is not matched at all, since its recorded levels prove nothing.
LineVerdict judge_line(const std::array<bool, 4>& seen, std::uint8_t own, std::uint8_t other, bool steady) {
    if (!steady) return LineVerdict::unsteady;
    bool follows = true, low = true, high = true, crossed = true, inverted = true;
    for (std::uint8_t value = 0; value < 4; ++value) {
        const bool level = seen[value];
        follows = follows && level == ((value & own) != 0);
        crossed = crossed && level == ((value & other) != 0);
        inverted = inverted && level != ((value & own) != 0);
        low = low && !level;
        high = high && level;
    }
    // For two different output bits the five patterns exclude one another, so the order of these
    // tests does not affect the verdict. An input that is high only when both outputs are high,
    // {0,0,0,1}, matches none of them.
    if (follows) return LineVerdict::arrives;
    if (low) return LineVerdict::stuck_low;
    if (high) return LineVerdict::stuck_high;
    if (crossed) return LineVerdict::crossed;
    if (inverted) return LineVerdict::inverted;
    return LineVerdict::follows_nothing;
}

const char* verdict_text(LineVerdict verdict) {
    switch (verdict) {
    case LineVerdict::arrives: return "arrives";
    case LineVerdict::stuck_low: return "stuck low";
    case LineVerdict::stuck_high: return "stuck high";
    case LineVerdict::crossed: return "crossed with the other line";
    case LineVerdict::inverted: return "inverted";
    case LineVerdict::unsteady: return "unsteady";
    case LineVerdict::follows_nothing: return "follows neither output";
    }
    return "";
}

int run_loopback_test(Port& port, Clock& clock, const LineNames& names, int out_fd) {
    say(out_fd, "Line test with a loopback plug: PC data wired to peer data, PC clock to peer clock.\n");
    port.write_control(CONTROL_PULSE);
    clock.delay_ms(CONTROL_PULSE_MS);
    port.write_control(CONTROL_IDLE);
    std::array<bool, 4> data_seen{}, clock_seen{};
    bool data_steady = true, clock_steady = true;
    for (std::uint8_t value : STEPS) {
        port.write_data(value);
        clock.delay_ms(SETTLE_MS);
        const std::uint8_t first = port.read_status();
        for (int i = 1; i < READS_PER_STEP; ++i) {
            const std::uint8_t again = port.read_status();
            // Each line is masked out separately, so noise on one does not mark the other; one
            // disagreement in any of the four steps marks the line for the whole test.
            data_steady = data_steady && (again & PEER_DATA_BIT) == (first & PEER_DATA_BIT);
            clock_steady = clock_steady && (again & PEER_CLOCK_BIT) == (first & PEER_CLOCK_BIT);
        }
        // Indexed by the output value, not by the step: the values are driven as 0, 1, 3, 2, but
        // judge_line expects them at 0 to 3.
        data_seen[value] = (first & PEER_DATA_BIT) != 0;
        clock_seen[value] = (first & PEER_CLOCK_BIT) != 0;
        say(out_fd, "  " + levels(value, first) + "\n");
    }
    port.write_data(0);

    const LineVerdict data = judge_line(data_seen, PC_DATA_BIT, PC_CLOCK_BIT, data_steady);
    // Own and other change places for the clock line. With swapped wires the data input shows
    // {0,0,1,1} and the clock input {0,1,0,1}, and both are judged crossed.
    const LineVerdict clock_line = judge_line(clock_seen, PC_CLOCK_BIT, PC_DATA_BIT, clock_steady);
    struct Line {
        std::string from, to;
        LineVerdict verdict;
    };
    const Line lines[] = {{named("PC data", names.pc_data), named("peer data", names.peer_data), data},
                          {named("PC clock", names.pc_clock), named("peer clock", names.peer_clock), clock_line}};
    for (const Line& line : lines) {
        std::string text = line.from + " -> " + line.to + ": " + verdict_text(line.verdict);
        if (line.verdict != LineVerdict::arrives) text += std::string(" (") + hint(line.verdict) + ")";
        say(out_fd, text + "\n");
    }
    const bool pass = data == LineVerdict::arrives && clock_line == LineVerdict::arrives;
    say(out_fd, pass ? "Both lines pass.\n" : "The cable fails the test.\n");
    return pass ? 0 : 1;
}

int run_line_watch(Port& port, Clock& clock, const LineNames& names, int out_fd, bool live, bool (*end_asked)(void*),
                   void* context) {
    say(out_fd, "Watching the inputs, " + named("peer data", names.peer_data) + " and " +
                    named("peer clock", names.peer_clock) + "; the outputs, " + named("PC data", names.pc_data) +
                    " and " + named("PC clock", names.pc_clock) +
                    ", change one at a time every second. The space bar or a signal ends the watch.\n");
    std::size_t step = 0;
    std::uint8_t outputs = STEPS[step];
    port.write_data(outputs);
    // An int, so that -1 can equal no masked status and the first look is always printed.
    int shown = -1;  // the status value last shown, -1 for none
    std::uint8_t shown_outputs = 0;
    for (int poll = 1;; ++poll) {
        // The other status bits are masked off, or a change in them would print a line with the
        // same levels again.
        const std::uint8_t status = port.read_status() & (PEER_DATA_BIT | PEER_CLOCK_BIT);
        if (end_asked(context)) break;
        // A step of the outputs is shown even when the inputs do not react, which is how a dead
        // wire becomes visible.
        if (status != shown || outputs != shown_outputs) {
            say(out_fd, (live ? "\r" : "") + levels(outputs, status) + (live ? "" : "\n"));
            shown = status;
            shown_outputs = outputs;
        }
        clock.delay_ms(WATCH_POLL_MS);
        // Counting from 1 keeps the first output value for a full 100 looks before the first step.
        if (poll % WATCH_STEP_POLLS == 0) {
            // The wrap from the last value, 2, back to 0 also changes one line only.
            step = (step + 1) % STEPS.size();
            outputs = STEPS[step];
            port.write_data(outputs);
        }
    }
    port.write_data(0);
    say(out_fd, live ? "\nThe watch is over.\n" : "The watch is over.\n");
    return 0;
}

}  // namespace tov::host
