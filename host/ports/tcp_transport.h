// The virtual cable over TCP: the messages of versions 1, 2 and 4
// (cable_port.h) on a TCP connection to a peer on another machine, an
// emulator that runs on another operating system say. tov connects, once, and never listens; the
// socket sends each message at once (TCP_NODELAY), since every status read
// waits for its answer.
#pragma once

#include <cstdint>
#include <string>

#include "host/ports/socket_transport.h"

namespace tov::host {

class TcpTransport : public SocketTransport {
public:
    // `host`: a name or an address (IPv6 without brackets).
    TcpTransport(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
    std::string older_name(int version) const override;

protected:
    int connect_peer(std::string& why) override;

private:
    std::string host_;
    std::uint16_t port_;
};

}  // namespace tov::host
