// The peer's side of the virtual cable's messages (host/ports/cable_codec.h:
// CABLE_DATA v, CABLE_CONTROL v, CABLE_STATUS 0; and in version 2, which a
// session opens with CABLE_VERSION 2, the lease report CABLE_USED with its
// counts), read off a socket's byte stream, which may split a message
// between two reads. Shared by every program that stands at the peer's end
// of the socket.
//
//   CableMessages in;
//   n = recv(fd, in.space(), in.room(), 0);
//   in.received(n);
//   for (CableMessage m; in.next(m);) {
//       std::uint8_t status;
//       if (serve_message(port, m, status) == CableRequest::read_status) ... send status ...
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tovcable.h>

#include "host/host.h"

namespace tov::sim {

// A peer's port as the virtual cable's version 2 serves it: besides the
// register accesses, the lease that its state grants after a status read
// (port operations during which every read would give the value just read,
// as long as the PC writes only its last data value and no control value),
// and the operations the PC reports it did under that lease.
// A step of version 3's plan, as the peer library sends it: when the PC
// next writes a new data value v with (v & mask) == match, within the lease
// it holds, the status read right after it gives `status`, and the `lease`
// operations after that read keep it.
using PlanStep = tovcable_step;

class LeasingPort : public host::Port {
public:
    virtual std::uint32_t lease() const = 0;
    virtual void pass(std::uint32_t reads, std::uint32_t writes) = 0;
    // Right after a status read and its lease: up to `max` steps of a plan
    // into `steps`, as far as the port knows how it will answer. Their
    // number; 0 (no plan) is always right.
    virtual std::size_t plan(PlanStep* /*steps*/, std::size_t /*max*/) const { return 0; }
};

// What a message asks of the port.
enum class CableRequest : std::uint8_t { write_data, write_control, read_status, malformed, version_2, lease_used };

struct CableMessage {
    std::uint8_t kind;
    std::uint8_t value;
    // Set by CableMessages: the session's opening 'V' 2, or a lease report
    // of version 2 with its counts.
    bool opens_version_2 = false;
    bool lease_report = false;
    std::uint32_t reads = 0;
    std::uint32_t writes = 0;

    // A status read is well-formed only with 0 as its second byte.
    CableRequest request() const;
    // The message for an error report: "a message that is not D, C or S 0: 88 1".
    std::string malformed_text() const;
};

// Hands one message to `port`: a write to write_data or write_control, a
// status read to read_status, whose value goes into `status`. A malformed
// message, the opening of version 2 and a lease report reach nothing (the
// caller grants and passes leases). Returns what the message asked.
CableRequest serve_message(host::Port& port, CableMessage message, std::uint8_t& status);

class CableMessages {
public:
    // The most bytes that one read can bring.
    static constexpr std::size_t CAPACITY = 4096;

    // A peer that speaks version 1 only takes 'V' for a malformed message;
    // one that speaks both lets the session's opening 'V' 2 choose.
    enum class Speaks { version_1, versions_1_and_2 };
    explicit CableMessages(Speaks speaks = Speaks::version_1) : speaks_2_(speaks == Speaks::versions_1_and_2) {}

    // Where the next read goes, and how many bytes fit there.
    std::uint8_t* space() { return bytes_.data() + end_; }
    std::size_t room() const { return bytes_.size() - end_; }
    // Counts `count` bytes that a read put at space().
    void received(std::size_t count) { end_ += count; }
    // Takes the next whole message. False when none is left; then a lone
    // first byte moves to the front, to wait for its second.
    bool next(CableMessage& message);
    // True when the first bytes of a message wait for the rest.
    bool inside_message() const { return end_ != begin_; }
    // 2 once the session has opened with CABLE_VERSION 2, else 1.
    int version() const { return version_; }

private:
    std::array<std::uint8_t, CAPACITY> bytes_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool speaks_2_;
    bool first_ = true;
    int version_ = 1;
};

}  // namespace tov::sim
