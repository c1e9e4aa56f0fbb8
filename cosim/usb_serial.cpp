/*
 * Carries bytes between tov and the board through two queues, each entry stamped with the cycle at
 * which it falls due. Bytes are damaged on entry, not on delivery. Only the front of a queue is
 * looked at, so callers must pass cycles that never go backwards.
 */
#include "cosim/usb_serial.h"

#include <algorithm>

namespace tov::cosim {

std::uint8_t UsbSerial::damage(std::uint8_t byte, std::uint64_t& count) {
    ++count;
    if (options_.damage_every == 0 || count % options_.damage_every != 0) return byte;
    ++damaged_;
    // With damage_every 3 and seed 1, the sixth byte gives 6 / 3 + 1, so bit 3 is inverted.
    const unsigned bit = static_cast<unsigned>((count / options_.damage_every + options_.seed) % 8);
    return static_cast<std::uint8_t>(byte ^ (1u << bit));
}

std::uint8_t UsbSerial::from_pc(std::uint8_t byte, std::uint64_t cycle) {
    const std::uint64_t due = std::max(cycle + latency_cycles(), board_slot_);
    // Bytes arriving together are spaced one UART byte time apart.
    board_slot_ = due + UART_BYTE_CYCLES;
    to_board_.push_back({due, damage(byte, count_pc_), byte});
    return to_board_.back().byte;
}

void UsbSerial::from_board(std::uint8_t byte, std::uint64_t cycle) {
    // Sent at the end of the latency period in which it came, at the earliest one latency on.
    const std::uint64_t period = latency_cycles();
    // With a period of 16,000, cycle 20,000 gives (1 + 2) * 16,000 = 48,000.
    const std::uint64_t due = period == 0 ? cycle : (cycle / period + 2) * period;
    to_pc_.push_back({due, damage(byte, count_board_), byte});
}

bool UsbSerial::to_board(std::uint64_t cycle, std::uint8_t& byte) {
    if (to_board_.empty() || to_board_.front().due > cycle) return false;
    byte = to_board_.front().byte;
    to_board_.pop_front();
    return true;
}

bool UsbSerial::to_pc(std::uint64_t cycle, std::uint8_t& byte, std::uint8_t& sent) {
    if (to_pc_.empty() || to_pc_.front().due > cycle) return false;
    byte = to_pc_.front().byte;
    sent = to_pc_.front().sent;
    to_pc_.pop_front();
    return true;
}

std::uint64_t UsbSerial::next_due() const {
    std::uint64_t due = UINT64_MAX;
    if (!to_board_.empty()) due = to_board_.front().due;
    if (!to_pc_.empty()) due = std::min(due, to_pc_.front().due);
    return due;
}

}  // namespace tov::cosim
