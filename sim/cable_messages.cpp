/*
 * Cuts a byte stream into messages, sorts each by what it asks, and carries out the plain register
 * accesses on a port. next() sets the two version 2 flags, and request() relies on them. A caller
 * drains next() until it returns false before reading more, since only then is the space of used
 * messages freed.
 */
#include "sim/cable_messages.h"

#include "host/ports/cable_codec.h"

namespace tov::sim {

CableRequest CableMessage::request() const {
    // The flags come first: judged by kind and value alone, both of these messages would end up as
    // malformed.
    if (opens_version_2) return CableRequest::version_2;
    if (lease_report) return CableRequest::lease_used;
    if (kind == host::CABLE_DATA) return CableRequest::write_data;
    if (kind == host::CABLE_CONTROL) return CableRequest::write_control;
    if (kind == host::CABLE_STATUS && value == 0) return CableRequest::read_status;
    return CableRequest::malformed;
}

std::string CableMessage::malformed_text() const {
    return "a message that is not D, C or S 0: " + std::to_string(kind) + " " + std::to_string(value);
}

CableRequest serve_message(host::Port& port, CableMessage message, std::uint8_t& status) {
    const CableRequest request = message.request();
    if (request == CableRequest::write_data) port.write_data(message.value);
    if (request == CableRequest::write_control) port.write_control(message.value);
    if (request == CableRequest::read_status) status = port.read_status();
    return request;
}

namespace {
std::uint32_t get32(const std::uint8_t* at) {
    // Low byte first, so 01 02 00 00 gives 513. The casts keep a top byte of 0x80 or more from
    // shifting into an int's sign bit.
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
}  // namespace

bool CableMessages::next(CableMessage& message) {
    const std::size_t have = end_ - begin_;
    const std::uint8_t* at = bytes_.data() + begin_;
    const bool report = version_ == 2 && have >= 1 && at[0] == host::CABLE_USED;
    const std::size_t size = report ? host::CABLE_USED_MESSAGE : host::CABLE_MESSAGE;
    if (have >= size) {
        // Also resets the flags and counts, as callers reuse one message.
        message = {at[0], at[1]};
        if (report) {
            message.lease_report = true;
            message.reads = get32(at + 1);
            message.writes = get32(at + 5);
        } else if (speaks_2_ && first_ && at[0] == host::CABLE_VERSION && at[1] == host::CABLE_VERSION_LEASES) {
            message.opens_version_2 = true;
            version_ = 2;
        }
        first_ = false;
        begin_ += size;
        return true;
    }
    // Copying upwards is safe in place, because the source never lies before the target.
    for (std::size_t i = 0; i < have; ++i) bytes_[i] = at[i];
    end_ = have;
    begin_ = 0;
    return false;
}

}  // namespace tov::sim
