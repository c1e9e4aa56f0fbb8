#include "host/ports/bridge_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/base/end.h"

namespace tov::host {

namespace {
// A command is sent again when nothing has come for this long (a board at
// work on a long command says BUSY every 20 ms); the board answers a
// repeated command from what it kept.
constexpr long RESEND_MS = 250;
// While the board listens it may rightly say nothing for hours: the
// listen is asked for again this often, which also brings back an answer lost.
constexpr long LISTEN_RESEND_MS = 500;
// The board is given up for lost after this long without a byte.
constexpr long GIVE_UP_MS = 30'000;
constexpr long HELLO_RESEND_MS = 250;
// How long one receive attempt of the main loop waits for the board's news.
constexpr int LISTEN_WAIT_MS = 1;
constexpr const char* FLASH_HINT =
    ": avrdude -p atmega328p -c arduino -P %s -b 115200 -D -U flash:w:bridge.hex:i "
    "(-b 57600 for an older Nano's bootloader; the README has the others)";

long now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::uint8_t next_seq(std::uint8_t& seq) {
    seq = static_cast<std::uint8_t>(seq + 1);
    if (seq == 0) seq = 1;
    return seq;
}

std::string flash_hint(const std::string& device) {
    char text[400];
    std::snprintf(text, sizeof text, FLASH_HINT, device.c_str());
    return text;
}
}  // namespace

BridgePort::BridgePort(std::string device, std::string name, long hello_wait_ms)
    : device_(std::move(device)), name_(std::move(name)), hello_wait_ms_(hello_wait_ms) {}

BridgePort::~BridgePort() { release(); }

void BridgePort::release() {
    if (fd_ < 0) return;
    // The line test may have left the PC's lines up: the board is told to
    // drive them low, without waiting for its answer, as every port leaves them.
    if (lines_up_) {
        const std::uint8_t low[2] = {1, 0};
        send_command(BRIDGE_CMD_LINES, next_seq(seq_), low, 2);
        lines_up_ = false;
    }
    ::close(fd_);
    fd_ = -1;
}

std::string BridgePort::open() {
    fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        return name_ + ": cannot open " + device_ + ": " + std::strerror(error) +
               (error == EACCES ? " (a serial device needs the group dialout: sudo adduser $USER dialout)" : "");
    }
    termios mode{};
    if (::tcgetattr(fd_, &mode) != 0) return name_ + ": " + device_ + " is no serial device: " + std::strerror(errno);
    ::cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    mode.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB);
    ::cfsetispeed(&mode, B1000000);
    ::cfsetospeed(&mode, B1000000);
    if (::tcsetattr(fd_, TCSANOW, &mode) != 0) return name_ + ": cannot set 1,000,000 baud: " + std::strerror(errno);
    bridge::Message m;
    const long start = now_ms();
    long sent = -HELLO_RESEND_MS;
    std::uint8_t seq = 0;
    while (now_ms() - start < hello_wait_ms_) {
        if (now_ms() - sent >= HELLO_RESEND_MS) {
            send_command(BRIDGE_CMD_HELLO, next_seq(seq_), nullptr, 0);
            seq = seq_;
            sent = now_ms();
        }
        const int got = next_message(static_cast<int>(HELLO_RESEND_MS / 5), m);
        if (got == 2) return name_ + ": " + device_ + " failed: " + std::strerror(errno);
        if (got == 1 || m.type != BRIDGE_REPLY_HELLO || m.length < 4 || (m.seq != seq && m.payload[3] == 0)) continue;
        boot_ = m.boot;
        if (m.payload[0] == BRIDGE_PROTOCOL_VERSION) return "";
        char line[120];
        std::snprintf(line, sizeof line, ": the board's firmware %u.%u speaks protocol %u, tov protocol %u; flash it",
                      m.payload[1], m.payload[2], m.payload[0], BRIDGE_PROTOCOL_VERSION);
        return name_ + line + flash_hint(device_);
    }
    return name_ + ": no answer from the bridge's firmware on " + device_ +
           "; a board without it (or with an old one) is flashed with" + flash_hint(device_);
}

void BridgePort::send_command(std::uint8_t type, std::uint8_t seq, const std::uint8_t* payload, std::uint16_t length) {
    std::uint8_t bytes[MSG_MAX];
    const std::size_t size = bridge::encode_message(type, seq, payload, length, bytes);
    std::size_t done = 0;
    while (done < size && fd_ >= 0) {
        const ssize_t put = ::write(fd_, bytes + done, size - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

int BridgePort::next_message(int ms, bridge::Message& out) {
    const long until = now_ms() + ms;
    for (;;) {
        while (in_at_ < in_count_) {
            if (reader_.take(in_[in_at_++])) {
                out = reader_.message();
                return 0;
            }
        }
        const ssize_t got = fd_ < 0 ? -1 : ::read(fd_, in_.data(), in_.size());
        if (got > 0) {
            in_at_ = 0;
            in_count_ = static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return 2;
        const long left = until - now_ms();
        if (left <= 0) return 1;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

void BridgePort::say(const char* what) { std::fprintf(stderr, "tov: %s: %s\n", name_.c_str(), what); }

void BridgePort::device_failed() {
    const std::string line = name_ + ": the serial device " + device_ + " is gone (the board unplugged?)";
    lines_up_ = false;  // nothing more reaches the board
    release();
    fail(line.c_str());
}

bool BridgePort::restarted(const bridge::Message& m) {
    const bool booted = m.type == BRIDGE_REPLY_HELLO && m.length >= 4 && m.payload[3] == 1;
    if (m.boot == boot_ && !booted) return false;
    boot_ = m.boot;
    listening_ = false;
    start_answered_ = false;
    last_heard_ = 0;  // the board numbers the frames it hears afresh from 1
    say("the board restarted; the exchange under way is lost");
    return true;
}

// A frame's place in BRIDGE_REPLY_FRAME's payload, behind the result, the
// number it was heard under and the attempts used.
constexpr std::uint16_t FRAME_AT = 4;

bool BridgePort::aside(const bridge::Message& m, std::uint8_t seq) {
    if (m.type == BRIDGE_REPLY_BUSY || m.type == BRIDGE_REPLY_DAMAGED) return true;
    if (listening_ && m.seq == listen_seq_ && m.type == BRIDGE_REPLY_START) {
        ++start_requests_;
        start_answered_ = true;
        return true;
    }
    const bool heard = m.type == BRIDGE_REPLY_FRAME && m.length >= FRAME_AT && m.payload[0] == 1 && m.payload[1] != 0;
    if (heard && m.payload[1] != last_heard_ && m.length - FRAME_AT <= MAX_PAYLOAD) {
        // A frame the board heard while it listened: tov's now, whichever message brought it.
        last_heard_ = m.payload[1];
        listening_ = false;
        start_answered_ = false;
        pending_.length = static_cast<std::uint16_t>(m.length - FRAME_AT);
        std::memcpy(pending_.payload.data(), m.payload.data() + FRAME_AT, pending_.length);
        pending_.payload[pending_.length] = 0;
        frame_pending_ = true;
    }
    return m.seq != seq;
}

bool BridgePort::exchange(std::uint8_t type, const std::uint8_t* payload, std::uint16_t length, bridge::Message& answer,
                          bool until_frame) {
    // Once tov is asked to end (a service's SIGTERM), every exchange fails at
    // once without touching the board, as a pulled cable would: the request
    // under way runs out its own failure paths, which lose nothing, in no
    // time, and the main loop ends at its next turn.
    if (end_signal_arrived()) return false;
    const std::uint8_t seq = next_seq(seq_);
    send_command(type, seq, payload, length);
    long heard = now_ms();
    long asked = heard;
    for (;;) {
        const std::uint64_t damaged = reader_.damaged();
        const int got = next_message(static_cast<int>(RESEND_MS), answer);
        if (end_signal_arrived()) return false;
        if (got == 2) device_failed();
        const bool told_damaged = got == 0 && answer.type == BRIDGE_REPLY_DAMAGED;
        if (reader_.damaged() != damaged || told_damaged || (got == 1 && now_ms() - std::max(asked, heard) >= RESEND_MS)) {
            if (now_ms() - heard > GIVE_UP_MS) {
                if (!silent_) say("the board does not answer");
                silent_ = true;
                return false;
            }
            send_command(type, seq, payload, length);  // answered again from what the board kept
            asked = now_ms();
        }
        if (got != 0) continue;
        heard = now_ms();
        silent_ = false;
        if (restarted(answer)) return false;
        if (!aside(answer, seq)) break;
        if (until_frame && frame_pending_) return false;
    }
    if (type == BRIDGE_CMD_SEND) {
        listening_ = true;  // the board listens after every frame it sent
        listen_is_auto_ = true;
        listen_seq_ = seq;
    } else if (type != BRIDGE_CMD_LISTEN) {
        listening_ = false;
    }
    return true;
}

void BridgePort::ask_to_listen() {
    listen_seq_ = next_seq(seq_);
    const std::uint8_t taken[1] = {last_heard_};
    send_command(BRIDGE_CMD_LISTEN, listen_seq_, taken, 1);
    listen_asked_ = now_ms();
    listening_ = true;
    listen_is_auto_ = false;
}

bool BridgePort::take_pending(Frame& frame) {
    if (!frame_pending_) return false;
    frame_pending_ = false;
    frame.length = pending_.length;
    frame.payload = pending_.payload;
    return true;
}

void BridgePort::write_data(std::uint8_t value) {
    const std::uint8_t set[2] = {1, static_cast<std::uint8_t>(value & 3)};
    bridge::Message m;
    const bool done = exchange(BRIDGE_CMD_LINES, set, 2, m);
    lines_up_ = !done || set[1] != 0;  // unknown when the board did not answer
}

std::uint8_t BridgePort::read_status() {
    const std::uint8_t ask[2] = {0, 0};
    bridge::Message m;
    if (!exchange(BRIDGE_CMD_LINES, ask, 2, m) || m.type != BRIDGE_REPLY_LINES || m.length < 1) return 0;
    return m.payload[0];
}

bool BridgeLink::listen_for_start() {
    BridgePort& p = port_;
    if (p.frame_pending_) return true;
    // A listen of the board's own after a SEND becomes the main loop's, so
    // that the board knows tov waits (and a lost frame is asked for again).
    if (!p.listening_ || p.listen_is_auto_) p.ask_to_listen();
    bridge::Message m;
    const std::uint64_t damaged = p.reader_.damaged();
    const int got = p.next_message(LISTEN_WAIT_MS, m);
    if (got == 2) p.device_failed();
    if (got == 0 && !p.restarted(m)) p.aside(m, 0);
    if (got == 0) p.listen_asked_ = now_ms();
    const bool told_damaged = got == 0 && m.type == BRIDGE_REPLY_DAMAGED;
    if (!p.frame_pending_ && (p.reader_.damaged() != damaged || told_damaged || now_ms() - p.listen_asked_ >= LISTEN_RESEND_MS))
        p.ask_to_listen();
    return p.frame_pending_;
}

bool BridgeLink::receive_frame(Frame& frame) { return listen_for_start() && port_.take_pending(frame); }

bool BridgeLink::receive_within(Frame& frame, std::int16_t attempts) {
    if (port_.take_pending(frame)) return true;
    if (attempts <= 0) return false;
    const std::uint8_t ask[3] = {port_.last_heard_, static_cast<std::uint8_t>(attempts & 0xFF),
                                 static_cast<std::uint8_t>(attempts >> 8)};
    bridge::Message m;
    const bool answered = port_.exchange(BRIDGE_CMD_RECEIVE, ask, 3, m, true);
    if (port_.take_pending(frame)) return true;  // heard before the RECEIVE came, or its answer
    if (!answered || m.type != BRIDGE_REPLY_FRAME || m.length < FRAME_AT || m.payload[0] != 1) return false;
    const std::uint16_t length = static_cast<std::uint16_t>(m.length - FRAME_AT);
    if (length > MAX_PAYLOAD) return false;
    frame.length = length;
    std::memcpy(frame.payload.data(), m.payload.data() + FRAME_AT, length);
    frame.payload[length] = 0;
    return true;
}

bool BridgeLink::drain(Frame& scratch, std::int16_t windows, std::int16_t attempts) {
    if (port_.take_pending(scratch)) --windows;  // the frame the board heard is the first dropped
    if (windows <= 0) return false;
    const std::uint8_t ask[4] = {port_.last_heard_, static_cast<std::uint8_t>(windows),
                                 static_cast<std::uint8_t>(attempts & 0xFF), static_cast<std::uint8_t>(attempts >> 8)};
    bridge::Message m;
    if (!port_.exchange(BRIDGE_CMD_DRAIN, ask, 4, m) || m.type != BRIDGE_REPLY_DRAINED || m.length < 1) return false;
    return m.payload[0] == 1;
}

bool BridgeLink::send_frame(const Frame& frame) {
    if (frame.length > MAX_PAYLOAD) broken_contract("send_frame with a length above MAX_PAYLOAD");
    bridge::Message m;
    if (!port_.exchange(BRIDGE_CMD_SEND, frame.payload.data(), frame.length, m) || m.type != BRIDGE_REPLY_SENT || m.length < 1)
        return false;
    return m.payload[0] == 0;
}

std::uint16_t BridgeLink::start_requests() const { return port_.start_requests_; }

bool BridgeLink::start_answered() const { return port_.start_answered_; }

}  // namespace tov::host
