/*
 * Runs two emulated machines on one simulated clock while carrying bytes between a pseudo-terminal
 * and the board's UART. run() loops: pump_from_pc() moves what tov wrote into chip_,
 * deliver_to_pc() writes out what chip_ releases, then either advance_to() moves simulated time on
 * by a slice or poll() waits in real time. Within a slice, step_once() steps whichever machine is
 * behind and passes line changes across. open_pty() has to succeed before run(), since both byte
 * pumps work on master_.
 */
#include "cosim/cosim.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tov::cosim {
namespace {
// Simulated time runs in slices of at most 100 us between looks at the pseudo-terminal.
constexpr std::uint64_t SLICE_CYCLES = 1600;
constexpr int IDLE_POLL_MS = 20;
}  // namespace

CoSim::CoSim(zx::Machine& machine, Board& board, const CoSimOptions& options)
    : machine_(machine), board_(board), options_(options), chip_(options.serial) {}

CoSim::~CoSim() {
    if (!link_.empty()) ::unlink(link_.c_str());
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

std::string CoSim::open_pty(const std::string& link) {
    // Non-blocking, so that pump_from_pc() can read until nothing is left and return instead of
    // stopping the simulation.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        return std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    pty_name_ = ::ptsname(master_);
    // Held open here, so that the terminal keeps its raw mode and what the
    // board sends waits for tov even before tov opens it.
    slave_ = ::open(pty_name_.c_str(), O_RDWR | O_NOCTTY);
    termios mode{};
    if (slave_ < 0 || ::tcgetattr(slave_, &mode) != 0) return pty_name_ + ": " + std::strerror(errno);
    ::cfmakeraw(&mode);
    if (::tcsetattr(slave_, TCSANOW, &mode) != 0) return pty_name_ + ": " + std::strerror(errno);
    // symlink() fails on a name that exists, so the path is cleared first. link_ is set only after
    // success, so the destructor removes only a link made here.
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(pty_name_.c_str(), link.c_str()) != 0) return link + ": " + std::strerror(errno);
        link_ = link;
    }
    return "";
}

std::uint64_t CoSim::now_ms() const {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

bool CoSim::ended() const {
    return machine_.halted() || (options_.end_t != 0 && machine_.t_states() >= options_.end_t) || board_.crashed();
}

void CoSim::step_once() {
    // Cross-multiplied to stay in whole numbers. On a tie the board goes first: at t = 7, cycle 32
    // gives 224 <= 224 and the board steps; at cycle 33, 231 > 224 and the Z80 steps.
    if (board_.cycle() * 7 <= machine_.t_states() * 32) {
        board_.step();
        const std::uint8_t lines = board_.pc_lines();
        if (lines == board_lines_) return;
        board_lines_ = lines;
        if (options_.loopback) {
            board_.set_peer_lines((lines & PC_DATA) != 0, (lines & PC_CLOCK) != 0);
            return;
        }
        machine_.set_pc_lines(lines);
        // Cycles / 16 are microseconds and cycles * 7 / 32 are T-states: cycle 3200 is 200 us and
        // T-state 700.
        if (stats_ != nullptr) stats_->pc_changed(board_.cycle() / 16, board_.cycle() * 7 / 32, lines);
        if (awaiting_board_) {
            const std::uint64_t wait = board_.cycle() - spectrum_changed_;
            if (wait > counts_.longest_wait_cycles) {
                counts_.longest_wait_cycles = wait;
                counts_.longest_wait_at_t = spectrum_changed_ * 7 / 32;
            }
            awaiting_board_ = false;
        }
        return;
    }
    machine_.step();
    if (options_.loopback) return;
    const std::uint8_t lines = machine_.spectrum_lines();
    if (lines == spectrum_lines_) return;
    // A change within the stall reaches the board when the stall ends.
    const std::uint64_t stall = options_.stall_at_us * (AVR_HZ / 1'000'000);
    // Returns before spectrum_lines_ is updated, so the difference is found again at each Z80 step
    // and delivered after the stall. A line that changes and changes back within the stall is
    // never seen by the board.
    if (stall != 0 && board_.cycle() >= stall && board_.cycle() < stall + STALL_US * (AVR_HZ / 1'000'000)) return;
    spectrum_lines_ = lines;
    if (stats_ != nullptr) stats_->spectrum_changed(board_.cycle() / 16, machine_.t_states(), lines);
    board_.set_peer_lines((lines & zx::LINE_DATA_BIT) != 0, (lines & zx::LINE_CLOCK_BIT) != 0);
    spectrum_changed_ = board_.cycle();
    // With all lines of both sides low no handshake is open, so the time until the board's next
    // change is not counted as a wait.
    awaiting_board_ = (lines | board_lines_) != 0;
}

void CoSim::advance_to(std::uint64_t cycle) {
    while (board_.cycle() < cycle && !ended()) {
        // Tested with >= because one step can pass several cycles; reset_done_ keeps it to a
        // single reset. pc_lines() yields only 0 to 3, so the 0xFF set below makes the next board
        // step report its lines as changed.
        if (options_.reset_at_us != 0 && !reset_done_ && board_.cycle() >= options_.reset_at_us * 16) {
            reset_done_ = true;
            ++counts_.resets;
            board_.reset();
            board_lines_ = 0xFF;  // seen afresh
        }
        std::uint8_t byte = 0;
        if (chip_.to_board(board_.cycle(), byte)) {
            board_.uart_in(byte);
            // Two byte times, 320 cycles, keep under_way() true until the firmware has taken the
            // byte and lit its LED; otherwise simulated time could stop in between.
            uart_in_until_ = board_.cycle() + 2 * UART_BYTE_CYCLES;
        }
        step_once();
    }
    // Handed over after the loop, but with the cycle at which each byte left the UART, so the
    // slice's length does not alter its timing.
    for (const StampedByte& b : board_.uart_out()) chip_.from_board(b.byte, b.cycle);
    board_.uart_out().clear();
}

void CoSim::trace(const char* who, const bridge::Message& m) const {
    std::fprintf(stderr, "%10.3f ms %s type 0x%02X seq %3u boot %3u length %3u:", static_cast<double>(board_.cycle()) / 16000.0,
                 who, m.type, m.seq, m.boot, m.length);
    for (std::uint16_t i = 0; i < m.length && i < 12; ++i) std::fprintf(stderr, " %02X", m.payload[i]);
    std::fprintf(stderr, "%s\n", m.length > 12 ? " ..." : "");
}

void CoSim::pump_from_pc() {
    std::uint8_t buffer[512];
    for (;;) {
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        // Once tov has closed the terminal, its end reads as EIO: tov has gone.
        if (got < 0 && errno == EIO && contacted_) gone_ = true;
        if (got <= 0) return;
        // While this process holds the slave end open, tov's closing would not make reads on
        // master_ fail with EIO.
        if (!contacted_ && slave_ >= 0) {
            // tov holds the terminal now: let its closing be seen.
            ::close(slave_);
            slave_ = -1;
        }
        contacted_ = true;
        gone_ = false;
        last_contact_ms_ = now_ms();
        for (ssize_t i = 0; i < got; ++i) {
            // The reader gets the byte as it comes out of the chip, so a command damaged there is
            // not counted or traced.
            const std::uint8_t arrives = chip_.from_pc(buffer[i], board_.cycle());
            if (from_pc_.take(arrives)) {
                if (options_.trace) trace("tov  ", from_pc_.message());
                ++counts_.commands;
            }
        }
    }
}

void CoSim::deliver_to_pc() {
    std::uint8_t out[256];
    std::size_t n = 0;
    std::uint8_t byte = 0, sent = 0;
    while (n < sizeof out && chip_.to_pc(board_.cycle(), byte, sent)) {
        out[n++] = byte;
        // tov gets `byte`, while the reader checks `sent`, the board's own byte;
        // from_board_.damaged() therefore counts what the board cut short, not the chip's damage.
        if (!from_board_.take(sent)) continue;
        ++counts_.answers;
        if (options_.trace) trace("board", from_board_.message());
    }
    std::size_t done = 0;
    // A short write resumes where it stopped. When nothing was taken, poll() waits up to 20 ms for
    // room before the next try.
    while (done < n) {
        const ssize_t put = ::write(master_, out + done, n - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else {
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, IDLE_POLL_MS);
        }
    }
}

bool CoSim::under_way() const {
    return board_.busy() || !chip_.empty() || board_.cycle() < uart_in_until_ || !board_.uart_out().empty();
}

std::string CoSim::run() {
    started_ms_ = now_ms();
    if (options_.loopback) {
        board_.set_peer_lines(false, false);  // the board's outputs start low
    } else {
        // The Spectrum's lines as they stand before its program first sets
        // them (an AY port not yet an output floats high): not a change, so
        // that no clock rise is counted at the start of the run.
        spectrum_lines_ = machine_.spectrum_lines();
        board_.set_peer_lines((spectrum_lines_ & zx::LINE_DATA_BIT) != 0, (spectrum_lines_ & zx::LINE_CLOCK_BIT) != 0);
    }
    while (!ended()) {
        pump_from_pc();
        deliver_to_pc();
        const bool busy = under_way();
        if (!contacted_ && !busy && now_ms() - started_ms_ > static_cast<std::uint64_t>(options_.first_contact_ms))
            return "tov sent nothing";
        if (contacted_ && !busy && now_ms() - last_contact_ms_ > static_cast<std::uint64_t>(options_.gone_ms)) gone_ = true;
        if (busy || gone_) {
            // Stops at the chip's next due byte if that comes within the slice, and always moves
            // at least one cycle on. At cycle 10,000, a byte due at 10,400 gives 10,400, one due
            // at 9,000 gives 10,001, and one due at 50,000 gives 11,600.
            const std::uint64_t target = std::min(board_.cycle() + SLICE_CYCLES, std::max(chip_.next_due(), board_.cycle() + 1));
            advance_to(target);
        } else {
            // Simulated time stands still here. Input from tov ends the wait early; the timeout
            // lets the real-time limits above be checked again.
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, IDLE_POLL_MS);
        }
    }
    // The last slice may have left bytes in the chip since the loop's own delivery; those due by
    // now still go out.
    deliver_to_pc();
    counts_.damaged = chip_.damaged();
    counts_.cut = from_board_.damaged();
    if (board_.crashed()) return "the board's MCU stopped (simavr crashed or ended)";
    return "";
}

}  // namespace tov::cosim
