/*
 * Carries cable messages through a shared memory ring, with a socket kept beside it for the hello
 * and for noticing that the peer has gone. open() connects, creates the region and sends its
 * descriptor; the first send() takes the answer to the hello before it puts anything in the ring.
 * After that send() and receive() touch only the ring, and await_ring() looks at the socket and
 * the keyboard between waits. The region stays mapped until the destructor.
 */
#include "host/ports/ring_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/ports/cable_codec.h"

namespace tov::host {

bool send_ring_hello(int socket, int region_fd) {
    std::uint8_t hello[RING_HELLO] = {CABLE_VERSION, CABLE_VERSION_RING, CABLE_STATUS, 0};
    iovec bytes{hello, sizeof hello};
    // Aligned because the buffer is accessed as a cmsghdr. CMSG_SPACE counts the padding after the
    // descriptor and CMSG_LEN below does not: on 64-bit Linux 24 and 20 bytes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &region_fd, sizeof region_fd);
    // An empty socket takes four bytes at once.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof hello)) return true;
    if (sent >= 0) errno = EIO;
    return false;
}

RingTransport::RingTransport(std::string path) : socket_(std::move(path)) { socket_.share_watch(watch()); }

RingTransport::~RingTransport() {
    // Has to come before the unmapping, since release() still writes to the ring and wakes the
    // peer through it.
    release(nullptr, 0);
    unmap_ring_region(region_);
}

std::string RingTransport::open(int version) {
    std::string error = socket_.open(version);
    if (!error.empty()) return error;
    const int region_fd = create_ring_region(region_);
    if (region_fd < 0) {
        error = std::string("no shared memory for the cable: ") + std::strerror(errno);
        socket_.release(nullptr, 0);
        return error;
    }
    ring_ = RingEnd(region_);
    const bool sent = send_ring_hello(socket_.fd(), region_fd);
    // Saved at once, because the close that follows may change errno. Closing is right on both
    // outcomes: the mapping does not need the descriptor, and a sent message carries its own
    // reference to the memory.
    const int send_error = errno;
    ::close(region_fd);
    if (!sent) {
        socket_.release(nullptr, 0);
        return std::string("the hello could not be sent: ") + std::strerror(send_error);
    }
    return "";
}

void RingTransport::release(const std::uint8_t* bytes, std::size_t count) {
    if (!socket_.connected()) return;
    // Bytes that do not fit are dropped, not waited for: with 12 bytes to put and room for 8,
    // nothing is published.
    if (count != 0 && ring_.attached() && count <= ring_.room()) {
        ring_.put(bytes, static_cast<std::uint32_t>(count));
        ring_.publish();
    }
    socket_.release(nullptr, 0);
    // After the close, so that a peer that wakes finds the socket at its end.
    if (ring_.attached()) ring_.wake_other();
}

CableIo RingTransport::take_hello_answer() {
    std::uint8_t answer[RING_HELLO_ANSWER] = {};
    const CableIo got = socket_.receive(answer, sizeof answer, true);
    if (got == CableIo::short_answer) short_got_ = socket_.short_answer_got();
    if (got == CableIo::gone) return gone(socket_.why());
    if (got != CableIo::done) return got;
    if (answer[0] != CABLE_VERSION || answer[1] != CABLE_VERSION_RING) return gone("did not answer the hello of version 3");
    // Set only after both bytes matched, so a send() after a failed attempt asks for the answer
    // again.
    hello_answered_ = true;
    return CableIo::done;
}

template <class Ready>
CableIo RingTransport::await_ring(Ready ready) {
    const long begun = CableWatch::now_ms();
    bool noticed = false;
    for (;;) {
        // The ring is looked at before the socket, so answers that were published before the peer
        // closed are still taken. There is no overall time limit, only slices.
        if (ring_.wait(ready, WAIT_SLICE_MS)) return CableIo::done;
        if (socket_.peer_closed()) return gone("closed the connection");
        if (watch().unplugs(begun, noticed)) return CableIo::unplugged;
    }
}

CableIo RingTransport::send(const std::uint8_t* bytes, std::size_t count) {
    if (!socket_.connected()) return gone("is not connected");
    if (!hello_answered_) {
        const CableIo hello = take_hello_answer();
        if (hello != CableIo::done) return hello;
    }
    const auto size = static_cast<std::uint32_t>(count);
    // A broken request count also ends the wait, as room might otherwise never appear; the check
    // below tells the two cases apart.
    const CableIo room = await_ring([&] { return ring_.room() >= size || ring_.requests_broken(); });
    if (room != CableIo::done) return room;
    if (ring_.requests_broken()) return gone("broke the shared ring (it took more requests than tov put)");
    sending_ = 1;
    ring_.put(bytes, size);
    ring_.publish();
    sending_ = 0;
    return CableIo::done;
}

CableIo RingTransport::receive(std::uint8_t* bytes, std::size_t count, bool /*first*/) {
    const auto due = static_cast<std::uint32_t>(count);
    const CableIo came = await_ring([&] { return ring_.waiting() >= due; });
    if (came != CableIo::done) return came;
    // More bytes waiting than the ring can hold means that the peer's count is wrong, so nothing
    // is copied out.
    if (ring_.waiting() > RING_BYTES) return gone("broke the shared ring (more answers than it holds)");
    ring_.take(bytes, due);
    return CableIo::done;
}

}  // namespace tov::host
