/*
 * Turns register accesses into cable messages for a peer behind a CableTransport, with as few
 * sends as it can. Each access asks the codec first; a write that is not covered is only held in
 * held_, while a status read that is not covered sends everything held and waits for the answer,
 * which reloads the codec. A report is held ahead of the message that ended its lease, so the peer
 * sees operations in the order they were made. The results of sends and receives pass through
 * check(), which handles a lost peer and an unplugged cable.
 */
#include "host/ports/cable_port.h"

#include <cstring>

#include "host/base/end.h"
#include "host/ports/ring_transport.h"
#include "host/ports/tcp_transport.h"
#include "host/ports/unix_transport.h"

namespace tov::host {

CablePort::CablePort(std::unique_ptr<CableTransport> transport, std::string name, int version)
    : transport_(std::move(transport)), name_(std::move(name)), version_(version) {
    // Uses the member, since the parameter of the same content has been moved from by now.
    transport_->watch().name(name_);
}

CablePort::~CablePort() { release(); }

// The version message is held, not sent: it leaves ahead of the first access that forces a send.
std::string CablePort::open() {
    const std::string why = transport_->open(version_);
    if (!why.empty()) return "port " + name_ + ": " + why;
    // Versions 2 and 4 open the session with their number; version 3 with its hello.
    if (version_ == CABLE_VERSION_LEASES || version_ == CABLE_VERSION_PLANS)
        hold_message(CABLE_VERSION, static_cast<std::uint8_t>(version_));
    return "";
}

void CablePort::release() {
    if (!transport_->connected()) return;
    // A handler that interrupted a send must not send on its own: the held
    // bytes are half gone, and the peer may not be reading at all.
    if (!transport_->sending() && !unplugged()) {
        // The lease's last operations, so that the peer's count is whole;
        // hold() always leaves room for this report.
        CableReport report;
        codec_.take_report(report);
        if (held_count_ + report.size <= held_.size()) {
            std::memcpy(held_.data() + held_count_, report.bytes, report.size);
            held_count_ += report.size;
        }
        transport_->release(held_.data(), held_count_);
    } else {
        transport_->release(nullptr, 0);
    }
    held_count_ = 0;
}

// Sends first when the new bytes would not leave room for one longest report and one plain message
// behind them. release() relies on that room, as it appends a report without going through here.
void CablePort::hold(const std::uint8_t* bytes, std::size_t count) {
    if (held_count_ + count + CABLE_REPORT_MAX + CABLE_MESSAGE > held_.size()) send_held();
    std::memcpy(held_.data() + held_count_, bytes, count);
    held_count_ += count;
}

void CablePort::hold_message(std::uint8_t kind, std::uint8_t value) {
    const std::uint8_t message[CABLE_MESSAGE] = {kind, value};
    hold(message, sizeof message);
}

void CablePort::hold_report(const CableReport& report) {
    if (report.size != 0) hold(report.bytes, report.size);
}

// The buffer is emptied whatever the result, so held bytes are never sent a second time.
bool CablePort::send_held() {
    const CableIo sent = transport_->send(held_.data(), held_count_);
    check(sent, TOVCABLE_WIRE_HELLO_ANSWER);  // only version 3's hello answer can come short here
    held_count_ = 0;
    return sent == CableIo::done;
}

bool CablePort::receive(std::uint8_t* bytes, std::size_t count) {
    const CableIo got = transport_->receive(bytes, count, !answered_);
    check(got, count);
    return got == CableIo::done;
}

// `due` serves only the text about a short answer. On an unplugged cable the held bytes and the
// lease are dropped, and the caller learns of it from the false that send_held() or receive()
// returns.
void CablePort::check(CableIo io, std::size_t due) {
    if (io == CableIo::gone) peer_gone(transport_->why());
    if (io == CableIo::short_answer) peer_speaks_older_version(transport_->short_answer_got(), due);
    if (io == CableIo::unplugged) {
        held_count_ = 0;
        codec_.forget();
    }
}

// The version is told from the byte count: one byte is a bare status, so version 1, and any other
// count is taken as version 2. With 5 bytes got and 6 due the line reads "answered five bytes
// where six were due" and suggests the transport's name for version 2.
void CablePort::peer_speaks_older_version(std::size_t got, std::size_t due) {
    static const char* const NUMBERS[] = {"no", "one", "two", "three", "four", "five", "six"};
    const bool first = got == 1;
    const std::string line = "the peer at " + name_ + " answered " + NUMBERS[got < 7 ? got : 0] + " byte" +
                             (first ? "" : "s") + " where " + NUMBERS[due < 7 ? due : 0] + " were due (it speaks version " +
                             (first ? "1" : "2") + " of the cable: use --port=" + transport_->older_name(first ? 1 : 2) + ")";
    transport_->release(nullptr, 0);
    held_count_ = 0;
    fail(line.c_str());
}

void CablePort::peer_gone(const std::string& how) {
    std::string line = "the peer at " + name_ + " " + how;
    // The hint depends on the exact wording of `how`, so a caller or transport that rephrases
    // "closed the connection" loses it. It is added only while neither the port nor the transport
    // has had an answer.
    if (!answered_ && !transport_->answered() && how == "closed the connection") {
        line += " before its first answer (a peer serves one tov at a time";
        line += version_ >= 2 ? "; this one may not speak version " + std::to_string(version_) + " of the cable)" : ")";
    }
    // Nothing is passed on to send, as the peer is given up, and the held bytes are dropped before
    // the program is told of the failure.
    transport_->release(nullptr, 0);
    held_count_ = 0;
    fail(line.c_str());
}

// A covered write can still hold a report: when it takes a plan step, the operations used before
// that step are reported here, and no data message follows.
void CablePort::write_data(std::uint8_t value) {
    if (unplugged()) return;
    CableReport report;
    const bool covered = codec_.write_data(value, report);
    hold_report(report);
    if (!covered) hold_message(CABLE_DATA, value);
}

// A control write is never covered, so it ends the lease and the plan even when operations are
// left.
void CablePort::write_control(std::uint8_t value) {
    if (unplugged()) return;
    CableReport report;
    codec_.end_lease(report);
    hold_report(report);
    hold_message(CABLE_CONTROL, value);
}

std::uint8_t CablePort::read_status() {
    if (unplugged()) return 0;
    std::uint8_t status = 0;
    if (codec_.read_status(status)) {
        // A long lease must not hide a peer that has gone.
        if (codec_.look_due() && transport_->peer_closed()) peer_gone("closed the connection");
        return status;
    }
    CableReport report;
    // The order matters: the report of the old lease, then the question, then the send that also
    // carries the writes held so far.
    codec_.end_lease(report);
    hold_report(report);
    hold_message(CABLE_STATUS, 0);
    std::uint8_t answer[CABLE_PLAN_ANSWER] = {};
    if (!send_held() || !receive(answer, cable_answer_size(version_))) return 0;
    std::uint8_t steps[CABLE_PLAN_STEPS * CABLE_PLAN_STEP];  // only the plan's steps are read
    // The number of steps is the byte after the status and the four lease bytes; earlier versions
    // have no such byte.
    const std::size_t count = version_ >= CABLE_VERSION_RING ? answer[CABLE_LEASE_ANSWER] : 0;
    // Checked before the steps are received, because `steps` has room for CABLE_PLAN_STEPS of them
    // and no more.
    if (count > CABLE_PLAN_STEPS) peer_gone("broke the cable (a plan of more steps than it may have)");
    if (count != 0 && !receive(steps, count * CABLE_PLAN_STEP)) return 0;
    // Set only once the whole answer is in, plan included; until then receive() tells the
    // transport that the first answer is still awaited.
    answered_ = true;
    ++round_trips_;
    // Stays 0 on version 1, so there every access becomes a message. Otherwise the bytes come
    // lowest first: 0, 4, 0, 0 is a lease of 1024 operations.
    std::uint32_t lease = 0;
    if (version_ >= CABLE_VERSION_LEASES)
        for (int i = 0; i < 4; ++i) lease |= static_cast<std::uint32_t>(answer[1 + i]) << (8 * i);
    codec_.answer(answer[0], lease, steps, count);
    return answer[0];
}

std::unique_ptr<CablePort> make_socket_cable(const std::string& path, const std::string& name, int version) {
    std::unique_ptr<CableTransport> transport;
    // Only the ring version takes the shared-memory transport; every other version speaks over the
    // plain socket at the same path.
    if (version == CABLE_VERSION_RING) transport = std::make_unique<RingTransport>(path);
    else transport = std::make_unique<UnixTransport>(path);
    return std::make_unique<CablePort>(std::move(transport), name, version);
}

std::unique_ptr<CablePort> make_tcp_cable(const std::string& host, std::uint16_t port, const std::string& name,
                                          int version) {
    return std::make_unique<CablePort>(std::make_unique<TcpTransport>(host, port), name, version);
}

}  // namespace tov::host
