// The virtual cable on a Unix-domain stream socket at a path, on which the
// peer listens: versions 1, 2 and 4 (unix:, unix2:, unix4:), and version 3's
// socket for its hello and its end (shm:).
#pragma once

#include <string>

#include "host/ports/socket_transport.h"

namespace tov::host {

class UnixTransport : public SocketTransport {
public:
    explicit UnixTransport(std::string path) : path_(std::move(path)) {}
    std::string older_name(int version) const override { return (version == 1 ? "unix:" : "unix2:") + path_; }

protected:
    int connect_peer(std::string& why) override;

private:
    std::string path_;
};

}  // namespace tov::host
