// The virtual cable's messages on a stream socket, Unix-domain or TCP: the
// bytes as they are, the send waiting while the peer takes none, the
// receive while its answer has not come, both watching the keyboard. How
// the socket connects is the kind's own (unix_transport.h, tcp_transport.h).
#pragma once

#include "host/ports/cable_transport.h"

namespace tov::host {

class SocketTransport : public CableTransport {
public:
    ~SocketTransport() override;

    // Connects (connect_peer); on versions 2 and 4 the receive looks for
    // the answer a while before it sleeps.
    std::string open(int version) override;
    CableIo send(const std::uint8_t* bytes, std::size_t count) override;
    CableIo receive(std::uint8_t* bytes, std::size_t count, bool first) override;
    bool peer_closed() override;
    void release(const std::uint8_t* bytes, std::size_t count) override;
    bool connected() const override { return fd_ >= 0; }

    int fd() const { return fd_; }

protected:
    // Connects a new stream socket to the peer: its descriptor, or -1 and
    // the reason in `why`.
    virtual int connect_peer(std::string& why) = 0;

private:
    // Waits until the socket is ready for `events` (POLLIN or POLLOUT),
    // watching the keyboard, for at most `slices` slices. False when the end
    // key unplugged the cable.
    bool await(short events, long slices);
    void close_socket();

    int fd_ = -1;
    bool spin_ = false;
};

}  // namespace tov::host
