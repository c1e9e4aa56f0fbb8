// Version 3 of the virtual cable (shm:PATH): the messages and answers of
// version 2, leases included, carried through a region of shared memory
// instead of the socket. tov connects to the peer's socket as on the other
// versions, sends the hello ('V' 3 'S' 0) with the region's memfd attached,
// and takes the peer's 'V' 3 as the sign that it has mapped the region. The
// socket then stays silent and open, so that tov notices a peer that has
// gone. Both sides spin briefly on the rings while the other runs on another
// CPU and otherwise sleep on a futex; docs/virtual-cable.md gives the layout.
#pragma once

#include <string>

#include "host/ports/cable_ring.h"
#include "host/ports/unix_port.h"

namespace tov::host {

// Sends version 3's hello, 'V' 3 'S' 0, with the region's descriptor on
// `socket`. False when it did not go whole (errno tells why; EIO: in part).
bool send_ring_hello(int socket, int region_fd);

class ShmPort : public UnixPort {
public:
    ShmPort(std::string path, std::string name);
    ~ShmPort() override;

    // Connects, creates the region and sends the hello; the peer's answer
    // is awaited at the first status read.
    std::string open() override;
    // Publishes what is still held and the lease's last report, closes the
    // socket and wakes the peer. Never blocks; safe in a signal handler.
    void release() override;

private:
    bool send_held() override;
    bool receive(std::uint8_t* bytes, std::size_t count) override;
    // Takes the peer's answer to the hello. False when the peer has gone.
    bool take_hello_answer();
    // Waits until `ready`, watching the keyboard and the socket between the
    // sleeps. False when the end key unplugged the cable.
    template <class Ready>
    bool await_ring(Ready ready);

    RingRegion* region_ = nullptr;
    RingEnd ring_;
    bool hello_answered_ = false;
};

}  // namespace tov::host
