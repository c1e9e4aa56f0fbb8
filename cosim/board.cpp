#include "cosim/board.h"

extern "C" {
#include <simavr/avr_ioport.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_hex.h>
#include <simavr/sim_irq.h>
}

#include <algorithm>
#include <cstdlib>

namespace tov::cosim {
namespace {
constexpr std::uint16_t PORTB_ADDRESS = 0x25;  // the ATmega328P's PORTB and PORTD in data space
constexpr std::uint16_t PORTD_ADDRESS = 0x2B;
constexpr std::uint8_t LED = 0x20;             // PB5
// Simulated time is the co-simulation's own: simavr is not to sleep in real time.
void no_real_sleep(avr_t*, avr_cycle_count_t) {}
// A sleeping MCU jumps to its next timer: this one comes every microsecond,
// so that a change of the Spectrum's lines wakes the board as soon as a
// real one would wake.
constexpr avr_cycle_count_t WAKE_CYCLES = 16;
avr_cycle_count_t tick(avr_t*, avr_cycle_count_t when, void*) { return when + WAKE_CYCLES; }
}  // namespace

Board::~Board() {
    if (avr_ == nullptr) return;
    avr_terminate(avr_);
    std::free(avr_);  // simavr's avr_make_mcu_by_name allocated it
}

std::string Board::load(const std::string& hex_path) {
    ihex_chunk_p chunks = nullptr;
    const int count = read_ihex_chunks(hex_path.c_str(), &chunks);
    if (count <= 0) return hex_path + ": cannot read the firmware (Intel HEX)";
    avr_ = avr_make_mcu_by_name("atmega328p");
    if (avr_ == nullptr) {
        free_ihex_chunks(chunks);
        return "simavr knows no atmega328p";
    }
    avr_init(avr_);
    avr_->frequency = AVR_HZ;
    avr_->log = 0;
    avr_->sleep = no_real_sleep;
    std::uint32_t end = 0;
    for (int i = 0; i < count; ++i) {
        avr_loadcode(avr_, chunks[i].data, chunks[i].size, chunks[i].baseaddr);
        end = std::max(end, chunks[i].baseaddr + chunks[i].size);
    }
    free_ihex_chunks(chunks);
    avr_->pc = 0;
    avr_->codeend = end;

    std::uint32_t flags = 0;
    avr_ioctl(avr_, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~AVR_UART_FLAG_STDIO;
    avr_ioctl(avr_, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    uart_input_ = avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), on_uart_out, this);
    peer_data_ = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('D'), 4);
    peer_clock_ = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('D'), 5);
    avr_cycle_timer_register(avr_, WAKE_CYCLES, tick, nullptr);
    return "";
}

void Board::reset() {
    avr_reset(avr_);
    avr_cycle_timer_register(avr_, WAKE_CYCLES, tick, nullptr);
}

void Board::step() { avr_run(avr_); }

std::uint64_t Board::cycle() const { return avr_->cycle; }

bool Board::crashed() const { return avr_->state == cpu_Crashed || avr_->state == cpu_Done; }

bool Board::busy() const { return (avr_->data[PORTB_ADDRESS] & LED) != 0; }

std::uint8_t Board::pc_lines() const { return static_cast<std::uint8_t>((avr_->data[PORTD_ADDRESS] >> 6) & 3); }

void Board::set_peer_lines(bool data, bool clock) {
    // The lines are driven (after the change, which wakes the board): simavr
    // is not to take the inputs' pull-ups for their level when the firmware
    // writes PORTD.
    avr_raise_irq(peer_data_, data ? 1 : 0);
    avr_raise_irq(peer_clock_, clock ? 1 : 0);
    avr_ioport_external_t driven{};
    driven.name = 'D';
    driven.mask = 0x30;
    driven.value = static_cast<std::uint8_t>((data ? 0x10 : 0) | (clock ? 0x20 : 0));
    avr_ioctl(avr_, AVR_IOCTL_IOPORT_SET_EXTERNAL('D'), &driven);
}

void Board::uart_in(std::uint8_t byte) { avr_raise_irq(uart_input_, byte); }

void Board::on_uart_out(avr_irq_t*, std::uint32_t value, void* param) {
    Board* board = static_cast<Board*>(param);
    board->out_.push_back({board->avr_->cycle, static_cast<std::uint8_t>(value)});
}

}  // namespace tov::cosim
