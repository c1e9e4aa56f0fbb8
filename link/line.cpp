#include "link/line.h"

#include "host/host.h"

namespace tov {

std::uint16_t start_seen = 0;
std::uint8_t rx_byte = 0;
std::uint16_t start_requests = 0;

void init_port() {
    host::port().write_control(CONTROL_INIT);
    host::clock().delay_ms(INIT_PULSE_MS);
    host::port().write_control(CONTROL_RUN);
}

namespace {
// Waits for the peer clock to show `level` (PEER_CLOCK or 0).
std::int16_t await_clock(std::uint8_t level) {
    host::Port& port = host::port();
    for (std::uint16_t reads = 0; reads < POLL_LIMIT; ++reads) {
        if ((port.read_status() & PEER_CLOCK) == level) return 0;
    }
    return 1;
}
}  // namespace

std::int16_t await_clock_low() { return await_clock(0); }
std::int16_t await_clock_high() { return await_clock(PEER_CLOCK); }

std::int16_t listen_for_start() {
    host::Port& port = host::port();
    if ((port.read_status() & PEER_LINES) == PEER_CLOCK) {
        // The peer asks to send: answer with our clock and hold it.
        port.write_data(PC_CLOCK);
        start_seen = 1;
        ++start_requests;
        return 0;
    }
    if ((port.read_status() & PEER_LINES) != 0) return 0;
    // Both peer lines low: our clock goes low; if we had answered a request,
    // the peer has now seen the answer and the frame begins.
    port.write_data(PC_LOW);
    if (start_seen != 1) return 0;
    start_seen = 0;
    return 1;
}

std::int16_t await_start() {
    for (std::int16_t poll = 0; poll < START_POLLS; ++poll) {
        if (listen_for_start() == 1) return 0;
    }
    return 1;
}

std::int16_t send_start() {
    if (await_clock_low() != 0) return 1;
    host::port().write_data(PC_CLOCK);
    std::int16_t timed_out = await_clock_high();
    host::port().write_data(PC_LOW);
    return timed_out != 0 ? 1 : 0;
}

std::int16_t send_byte(std::uint16_t value) {
    for (int bit = 7; bit >= 0; --bit) {
        if (await_clock_low() != 0) return 1;
        host::port().write_data(static_cast<std::uint8_t>(PC_CLOCK + ((value >> bit) & 1)));
        std::int16_t timed_out = await_clock_high();
        host::port().write_data(PC_LOW);
        if (timed_out != 0) return 1;
        host::clock().delay_ms(0);
    }
    return 0;
}

std::int16_t receive_byte() {
    host::Port& port = host::port();
    rx_byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (await_clock_high() != 0) return 1;
        rx_byte = static_cast<std::uint8_t>(rx_byte << 1);
        if ((port.read_status() & PEER_DATA) != 0) rx_byte = static_cast<std::uint8_t>(rx_byte + 1);
        port.write_data(PC_CLOCK);
        std::int16_t timed_out = await_clock_low();
        port.write_data(PC_LOW);
        if (timed_out != 0) return 1;
    }
    return 0;
}

}  // namespace tov
