// Version 3 of the virtual cable (shm:PATH): the messages and answers of
// version 2, leases and plans included, carried through a region of shared
// memory instead of the socket. tov connects to the peer's socket as on the
// other versions, sends the hello ('V' 3 'S' 0) with the region's memfd
// attached, and takes the peer's 'V' 3 as the sign that it has mapped the
// region. The socket then stays silent and open, so that tov notices a peer
// that has gone. Both sides spin briefly on the rings while the other runs
// on another CPU and otherwise sleep on a futex; docs/virtual-cable.md says
// who wakes whom.
#pragma once

#include <string>

#include "host/ports/cable_ring.h"
#include "host/ports/unix_transport.h"

namespace tov::host {

// Sends version 3's hello, 'V' 3 'S' 0, with the region's descriptor on
// `socket`. False when it did not go whole (errno tells why; EIO: in part).
bool send_ring_hello(int socket, int region_fd);

class RingTransport : public CableTransport {
public:
    // `path`: the peer's socket.
    explicit RingTransport(std::string path);
    ~RingTransport() override;

    // Connects, creates the region and sends the hello; the peer's answer
    // is awaited at the first send.
    std::string open(int version) override;
    CableIo send(const std::uint8_t* bytes, std::size_t count) override;
    CableIo receive(std::uint8_t* bytes, std::size_t count, bool first) override;
    bool peer_closed() override { return socket_.peer_closed(); }
    // Publishes what it is given if the ring has room, closes the socket and
    // wakes the peer. Never blocks; safe in a signal handler.
    void release(const std::uint8_t* bytes, std::size_t count) override;
    bool connected() const override { return socket_.connected(); }
    std::string older_name(int version) const override { return socket_.older_name(version); }
    bool answered() const override { return hello_answered_; }

private:
    // Takes the peer's answer to the hello.
    CableIo take_hello_answer();
    // Waits until `ready`, watching the keyboard and the socket between the
    // sleeps. False when the end key unplugged the cable or the peer has gone
    // (why() says so).
    template <class Ready>
    CableIo await_ring(Ready ready);

    UnixTransport socket_;
    RingRegion* region_ = nullptr;
    RingEnd ring_;
    bool hello_answered_ = false;
};

}  // namespace tov::host
