#include "link/line.h"

#include "host/host.h"

namespace tov {

void init_port(Line& line) {
    line.port.write_control(CONTROL_INIT);
    line.clock.delay_ms(INIT_PULSE_MS);
    line.port.write_control(CONTROL_RUN);
}

namespace {
// Waits for the peer clock to show `level` (PEER_CLOCK or 0).
bool await_clock(host::Port& port, std::uint8_t level) {
    for (std::uint16_t reads = 0; reads < POLL_LIMIT; ++reads) {
        if ((port.read_status() & PEER_CLOCK) == level) return true;
    }
    return false;
}
}  // namespace

bool await_clock_low(Line& line) { return await_clock(line.port, 0); }
bool await_clock_high(Line& line) { return await_clock(line.port, PEER_CLOCK); }

bool listen_for_start(Line& line) {
    host::Port& port = line.port;
    if ((port.read_status() & PEER_LINES) == PEER_CLOCK) {
        // The peer asks to send: answer with our clock and hold it.
        port.write_data(PC_CLOCK);
        line.start_seen = true;
        ++line.start_requests;
        return false;
    }
    if ((port.read_status() & PEER_LINES) != 0) return false;
    // Both peer lines low: our clock goes low; if we had answered a request,
    // the peer has now seen the answer and the frame begins.
    port.write_data(PC_LOW);
    if (!line.start_seen) return false;
    line.start_seen = false;
    return true;
}

bool await_start(Line& line) {
    for (std::int16_t poll = 0; poll < START_POLLS; ++poll) {
        if (listen_for_start(line)) return true;
    }
    return false;
}

bool send_start(Line& line) {
    if (!await_clock_low(line)) return false;
    line.port.write_data(PC_CLOCK);
    const bool answered = await_clock_high(line);
    line.port.write_data(PC_LOW);
    return answered;
}

bool send_byte(Line& line, std::uint16_t value) {
    for (int bit = 7; bit >= 0; --bit) {
        if (!await_clock_low(line)) return false;
        line.port.write_data(static_cast<std::uint8_t>(PC_CLOCK + ((value >> bit) & 1)));
        const bool taken = await_clock_high(line);
        line.port.write_data(PC_LOW);
        if (!taken) return false;
        line.clock.delay_ms(0);
    }
    return true;
}

bool receive_byte(Line& line) {
    host::Port& port = line.port;
    line.rx_byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (!await_clock_high(line)) return false;
        line.rx_byte = static_cast<std::uint8_t>(line.rx_byte << 1);
        if ((port.read_status() & PEER_DATA) != 0) line.rx_byte = static_cast<std::uint8_t>(line.rx_byte + 1);
        port.write_data(PC_CLOCK);
        const bool released = await_clock_low(line);
        port.write_data(PC_LOW);
        if (!released) return false;
    }
    return true;
}

}  // namespace tov
