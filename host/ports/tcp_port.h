// The virtual cable over TCP: the messages of versions 1 and 2 (unix_port.h)
// on a TCP connection to a peer on another machine, an emulator that runs on
// another operating system say. tov connects, once, and never listens; the
// socket sends each message at once (TCP_NODELAY), since every status read
// waits for its answer.
#pragma once

#include <cstdint>
#include <string>

#include "host/ports/unix_port.h"

namespace tov::host {

class TcpPort : public UnixPort {
public:
    // `host`: a name or an address (IPv6 without brackets); `name`: the port
    // as the user named it, for messages; `version`: 1 (tcp:), 2 (tcp2:) or 4 (tcp4:).
    TcpPort(std::string host, std::uint16_t port, std::string name, int version);

protected:
    int connect_peer(std::string& why) override;
    std::string older_version_name(int version) const override;

private:
    std::string host_;
    std::uint16_t port_;
};

}  // namespace tov::host
