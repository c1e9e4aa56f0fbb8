// The bridge board in simavr: an ATmega328P at 16 MHz running the built
// firmware (its Intel HEX file) instruction by instruction, with the
// cable's four lines on PD4-PD7 and its UART as a stream of bytes stamped
// with the cycle at which they left or are to enter.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

struct avr_t;
struct avr_irq_t;

namespace tov::cosim {

inline constexpr std::uint64_t AVR_HZ = 16'000'000;
// One byte on the UART at 1,000,000 baud: ten bits, 160 cycles.
inline constexpr std::uint64_t UART_BYTE_CYCLES = 160;
inline constexpr std::uint8_t PC_DATA = 0x01;   // the PC's lines, as the data register has them
inline constexpr std::uint8_t PC_CLOCK = 0x02;

struct StampedByte {
    std::uint64_t cycle;
    std::uint8_t byte;
};

class Board {
public:
    Board() = default;
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads the firmware and starts the MCU. "" or why it cannot.
    std::string load(const std::string& hex_path);
    // The reset button: the MCU starts its firmware afresh; EEPROM stays.
    void reset();
    // One instruction (or a cycle of sleep).
    void step();
    std::uint64_t cycle() const;
    bool crashed() const;

    // Whether the firmware's LED (PB5) is lit: the board has work.
    bool busy() const;
    // The PC's lines as the board drives them on PD6, PD7 (PC_DATA, PC_CLOCK).
    std::uint8_t pc_lines() const;
    // The Spectrum's lines into the board: data to PD4, clock to PD5.
    void set_peer_lines(bool data, bool clock);

    // A byte into the UART's receiver now; the caller paces them (UART_BYTE_CYCLES).
    void uart_in(std::uint8_t byte);
    // The bytes the UART has sent, in order, stamped with their cycle.
    std::deque<StampedByte>& uart_out() { return out_; }

private:
    static void on_uart_out(avr_irq_t* irq, std::uint32_t value, void* param);

    avr_t* avr_ = nullptr;
    avr_irq_t* uart_input_ = nullptr;
    avr_irq_t* peer_data_ = nullptr;
    avr_irq_t* peer_clock_ = nullptr;
    std::uint16_t portd_ = 0;
    std::deque<StampedByte> out_;
};

}  // namespace tov::cosim
