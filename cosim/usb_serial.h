// The USB-serial chip between tov and the board, in simulated time: each
// direction delays what it carries by the chip's latency, and the board's
// bytes go to the PC in bursts, as a chip's latency timer sends them (all
// that came within one period, at the period's end). Damage, when asked
// for, inverts one bit of every Nth byte of each direction.
#pragma once

#include <cstdint>
#include <deque>

#include "cosim/board.h"

namespace tov::cosim {

struct UsbSerialOptions {
    std::uint64_t latency_us = 1000;  // each direction, at least
    std::uint64_t damage_every = 0;   // 0: no damage
    std::uint64_t seed = 1;
};

class UsbSerial {
public:
    explicit UsbSerial(const UsbSerialOptions& options) : options_(options) {}

    // A byte from tov at this cycle; it enters the board's UART one
    // latency later, at the line's rate.
    // Returns the byte as the board will get it.
    std::uint8_t from_pc(std::uint8_t byte, std::uint64_t cycle);
    // A byte from the board's UART, sent at its cycle.
    void from_board(std::uint8_t byte, std::uint64_t cycle);

    // The next byte for the board, when it is due by `cycle`; false if none.
    bool to_board(std::uint64_t cycle, std::uint8_t& byte);
    // The next byte for tov that is due by `cycle`, and the byte as the
    // board sent it (before any damage); false if none.
    bool to_pc(std::uint64_t cycle, std::uint8_t& byte, std::uint8_t& sent);
    // The earliest cycle at which something is due either way (UINT64_MAX: nothing).
    std::uint64_t next_due() const;
    bool empty() const { return to_board_.empty() && to_pc_.empty(); }
    std::uint64_t damaged() const { return damaged_; }

private:
    struct Byte {
        std::uint64_t due;
        std::uint8_t byte;
        std::uint8_t sent;
    };
    std::uint8_t damage(std::uint8_t byte, std::uint64_t& count);
    std::uint64_t latency_cycles() const { return options_.latency_us * (AVR_HZ / 1'000'000); }

    UsbSerialOptions options_;
    std::deque<Byte> to_board_;
    std::deque<Byte> to_pc_;
    std::uint64_t board_slot_ = 0;  // when the board's UART can take the next byte
    std::uint64_t count_pc_ = 0;
    std::uint64_t count_board_ = 0;
    std::uint64_t damaged_ = 0;
};

}  // namespace tov::cosim
