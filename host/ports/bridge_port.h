// The bridge: a microcontroller board on a USB serial port that runs the
// line handshake itself (bridge/, docs/bridge.md). tov speaks to it in
// whole frames: BridgePort owns the serial device and is the port of the
// line test (each register access one round trip to the board), and its
// link() is the frame-level link of a session, every wait of which the
// board counts in its own status reads, a microsecond each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/message_reader.h"
#include "host/ports/port.h"
#include "link/link.h"

namespace tov::host {

class BridgePort;

class BridgeLink : public Link {
public:
    explicit BridgeLink(BridgePort& port) : port_(port) {}
    void open() override {}
    bool receive_frame(Frame& frame) override;
    bool receive_within(Frame& frame, std::int16_t attempts) override;
    bool drain(Frame& scratch, std::int16_t windows, std::int16_t attempts) override;
    bool send_frame(const Frame& frame) override;
    bool listen_for_start() override;
    bool await_start() override { return listen_for_start(); }
    std::uint16_t start_requests() const override;
    bool start_answered() const override;

private:
    BridgePort& port_;
};

class BridgePort : public LinuxPort {
public:
    // `device`: the serial device (/dev/ttyUSB0); `name`: the port as the
    // user wrote it; `hello_wait_ms`: how long open() waits for the board
    // (a board restarts when its port is opened; its bootloader takes up to 2 s).
    BridgePort(std::string device, std::string name, long hello_wait_ms = 4000);
    ~BridgePort() override;

    // Opens the device at 1,000,000 baud and asks the board for its
    // version: "" or one line saying why not, and for a board without the
    // firmware (or with an old one) the avrdude command that flashes it.
    std::string open() override;
    void release() override;

    // The line test's register accesses: one round trip each.
    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t) override {}
    std::uint8_t read_status() override;
    // The board's pins (D6, D7 out; D4, D5 in).
    LineNames line_names() const override { return {"pin D6", "pin D7", "pin D4", "pin D5"}; }

    Link& link() { return link_; }
    Link* own_link() override { return &link_; }

private:
    friend class BridgeLink;
    // Sends a command and waits for its answer in `answer`; false when the
    // board restarted or went silent (already said once on stderr).
    // With `until_frame`, a frame heard while waiting ends the wait (false).
    bool exchange(std::uint8_t type, const std::uint8_t* payload, std::uint16_t length, bridge::Message& answer,
                  bool until_frame = false);
    void send_command(std::uint8_t type, std::uint8_t seq, const std::uint8_t* payload, std::uint16_t length);
    // Waits up to `ms` for a sound message; 0 a message, 1 none, 2 the device failed.
    int next_message(int ms, bridge::Message& out);
    // Takes what a message says besides the answer awaited: true when it was
    // only that (a start, a frame of the listen, a stale answer).
    bool aside(const bridge::Message& m, std::uint8_t seq);
    bool restarted(const bridge::Message& m);
    void ask_to_listen();
    void say(const char* what);
    // The serial device is gone (a board unplugged): tov ends, status 1.
    [[noreturn]] void device_failed();
    bool take_pending(Frame& frame);

    std::string device_, name_;
    long hello_wait_ms_;
    int fd_ = -1;
    BridgeLink link_{*this};
    bridge::MessageReader reader_;
    std::array<std::uint8_t, 512> in_{};
    std::size_t in_at_ = 0, in_count_ = 0;
    long listen_asked_ = 0;
    std::uint8_t seq_ = 0;
    bool lines_up_ = false;  // the line test may have left the PC's lines up
    std::uint8_t boot_ = 0;
    bool listening_ = false;       // the board listens under listen_seq_
    bool listen_is_auto_ = false;  // after a SEND, not a LISTEN
    std::uint8_t listen_seq_ = 0;
    std::uint8_t last_heard_ = 0;  // the number of the last frame heard that tov has
    bool frame_pending_ = false;
    Frame pending_{};
    bool start_answered_ = false;
    std::uint16_t start_requests_ = 0;
    bool silent_ = false;  // said once until the board answers again
};

}  // namespace tov::host
