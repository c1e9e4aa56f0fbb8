// The co-simulation: the bridge board (simavr, 16 MHz) and the emulated
// Spectrum (zx/, 3.5 MHz) on one clock, joined by the cable's four lines;
// the board's UART reaches tov through a pseudo-terminal behind a model of
// a USB-serial chip.
//
// The clock. Both machines advance in turn, whichever is behind: the
// board's cycle c and the Z80's T-state t stand at the same time when
// c * 7 = t * 32 (16 MHz against 3.5 MHz). A line that one side changes is
// seen by the other from its next instruction on.
//
// tov's time. tov runs in real time, the machines in simulated time.
// Simulated time runs while something is under way: bytes in the chip
// either way, a byte in the board's UART, or work on the board, which the
// firmware shows with its LED (lit from a byte's coming until the answer
// has left the UART, listening included). It stands still while the
// board waits for tov with nothing in flight: so tov's own work costs no
// simulated time, and every round trip costs the chip's latency both
// ways, as with a tov that answers at once. Once tov has closed the
// terminal (or sent nothing for gone_ms of real time with nothing under
// way), it has gone, and the machines run on by themselves.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/message_reader.h"
#include "cosim/board.h"
#include "cosim/usb_serial.h"
#include "zx/line_stats.h"
#include "zx/machine.h"

namespace tov::cosim {

struct CoSimOptions {
    UsbSerialOptions serial;
    std::uint64_t reset_at_us = 0;  // the board's reset button at this simulated time (0: never)
    // From this simulated time on (0: never), for STALL_US, the board sees
    // the Spectrum's lines stand still, as through a loose contact: a frame
    // under way at the pins then fails.
    std::uint64_t stall_at_us = 0;
    std::uint64_t end_t = 0;        // the run ends when the Z80 reaches it (0: at its HALT only)
    int first_contact_ms = 60'000;  // real time allowed before tov's first message
    // tov has gone when it closed the terminal, or sent nothing this long.
    int gone_ms = 30'000;
    bool trace = false;  // every message either way on stderr, with its simulated time
    // The board's outputs wired back to its inputs (PC data to peer data,
    // PC clock to peer clock) instead of to the Spectrum: the line test's plug.
    bool loopback = false;
};

inline constexpr std::uint64_t STALL_US = 40'000;

struct CoSimCounts {
    std::uint64_t commands = 0;     // sound messages from tov
    std::uint64_t answers = 0;      // sound messages from the board
    std::uint64_t cut = 0;          // messages the board itself cut short (before any damage of the chip's)
    std::uint64_t resets = 0;
    std::uint64_t damaged = 0;      // bytes the chip damaged
    // The Spectrum's longest wait for the board inside a handshake (a line
    // of either side up): from its change of its lines to the board's next change.
    std::uint64_t longest_wait_cycles = 0;
    std::uint64_t longest_wait_at_t = 0;  // the Z80's T-state when that wait began
};

class CoSim {
public:
    CoSim(zx::Machine& machine, Board& board, const CoSimOptions& options);
    ~CoSim();
    CoSim(const CoSim&) = delete;
    CoSim& operator=(const CoSim&) = delete;

    // Opens the pseudo-terminal, in raw mode, and links `link` to it (when
    // not empty). "" or why not.
    std::string open_pty(const std::string& link);
    const std::string& pty_name() const { return pty_name_; }
    // Runs until the Z80 halts with interrupts off or reaches end_t. "" or why the run failed.
    std::string run();
    const CoSimCounts& counts() const { return counts_; }
    // Tells `stats` of every change of the lines, on either side, with the
    // board's microseconds (its status reads) as the reads.
    void set_stats(zx::LineStats* stats) { stats_ = stats; }

private:
    void advance_to(std::uint64_t cycle);
    void step_once();
    void pump_from_pc();
    void deliver_to_pc();
    bool ended() const;
    bool under_way() const;
    void trace(const char* who, const bridge::Message& m) const;
    std::uint64_t now_ms() const;

    zx::Machine& machine_;
    Board& board_;
    CoSimOptions options_;
    UsbSerial chip_;
    int master_ = -1;
    int slave_ = -1;
    std::string pty_name_, link_;
    bridge::MessageReader from_pc_;
    bridge::MessageReader from_board_;
    std::uint64_t uart_in_until_ = 0;  // the cycle by which the last byte into the UART has been taken
    bool contacted_ = false;
    bool gone_ = false;
    std::uint64_t last_contact_ms_ = 0;
    std::uint64_t started_ms_ = 0;
    bool reset_done_ = false;
    std::uint8_t board_lines_ = 0;
    std::uint8_t spectrum_lines_ = 0;
    std::uint64_t spectrum_changed_ = 0;  // board cycle of the Spectrum's last change
    bool awaiting_board_ = false;
    CoSimCounts counts_;
    zx::LineStats* stats_ = nullptr;
};

}  // namespace tov::cosim
