#include "sim/cable_messages.h"

#include "host/linux_port_unix.h"

namespace tov::sim {

CableRequest CableMessage::request() const {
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

bool CableMessages::next(CableMessage& message) {
    if (end_ - begin_ >= host::CABLE_MESSAGE) {
        message = {bytes_[begin_], bytes_[begin_ + 1]};
        begin_ += host::CABLE_MESSAGE;
        return true;
    }
    if (begin_ != end_) bytes_[0] = bytes_[begin_];
    end_ -= begin_;
    begin_ = 0;
    return false;
}

}  // namespace tov::sim
