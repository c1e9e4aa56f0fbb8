/*
 * Runs the port's batched messages over a shared memory ring, while the socket serves for the
 * hello and to show that the peer is still there. open() connects, maps the region and sends its
 * descriptor, and the first send_held() takes the peer's answer before it uses the ring.
 * send_held() empties held_ into the ring and receive() takes answers out, both waiting in
 * await_ring(). release() shares held_ and sending_ with them, because it may interrupt a send
 * from a signal handler.
 */
#include "host/ports/shm_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tov::host {

bool send_ring_hello(int socket, int region_fd) {
    std::uint8_t hello[RING_HELLO] = {CABLE_VERSION, CABLE_VERSION_RING, CABLE_STATUS, 0};
    iovec bytes{hello, sizeof hello};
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
    // Copied bytewise, since the data area of a control message is not promised to be aligned for
    // an int.
    std::memcpy(CMSG_DATA(header), &region_fd, sizeof region_fd);
    // An empty socket takes four bytes at once.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof hello)) return true;
    // A short send sets no errno: if 2 of the 4 bytes went, the caller would report a stale reason
    // without this.
    if (sent >= 0) errno = EIO;
    return false;
}

ShmPort::ShmPort(std::string path, std::string name) : UnixPort(std::move(path), std::move(name), CABLE_VERSION_RING) {}

ShmPort::~ShmPort() {
    // Called here because a base destructor no longer reaches this class's override, and before
    // the unmapping because it still uses the ring.
    release();
    unmap_ring_region(region_);
}

std::string ShmPort::open() {
    std::string error = connect_socket();
    if (!error.empty()) return error;
    const std::string line = "port " + name_ + ": ";
    const int region_fd = create_ring_region(region_);
    if (region_fd < 0) {
        error = line + "no shared memory for the cable: " + std::strerror(errno);
        // The base version is named so that the override below, which may publish to the ring and
        // wake the peer, is not run for a cable that never came up.
        UnixPort::release();
        return error;
    }
    ring_ = RingEnd(region_);
    const bool sent = send_ring_hello(fd_, region_fd);
    const int send_error = errno;
    ::close(region_fd);
    if (!sent) {
        error = line + "the hello could not be sent: " + std::strerror(send_error);
        UnixPort::release();
        return error;
    }
    return "";
}

void ShmPort::release() {
    if (fd_ < 0) return;
    // A handler that interrupted a publish publishes nothing on its own.
    if (sending_ == 0 && !unplugged_ && ring_.attached()) {
        // This may add to held_, so the count is compared with the room only afterwards. What does
        // not fit is dropped, as waiting is not allowed here.
        hold_last_report();
        if (held_count_ != 0 && held_count_ <= ring_.room()) {
            ring_.put(held_.data(), static_cast<std::uint32_t>(held_count_));
            ring_.publish();
        }
    }
    held_count_ = 0;
    ::close(fd_);
    fd_ = -1;
    // After the close, so that a peer that wakes finds the socket at its end.
    if (ring_.attached()) ring_.wake_other();
}

bool ShmPort::take_hello_answer() {
    std::uint8_t answer[RING_HELLO_ANSWER] = {};
    if (!receive_socket(answer, sizeof answer)) return false;
    // An unplugged cable is no lost peer, hence true; the answer bytes are not examined and
    // hello_answered_ stays false.
    if (unplugged_) return true;
    if (answer[0] != CABLE_VERSION || answer[1] != CABLE_VERSION_RING) peer_gone("did not answer the hello of version 3");
    hello_answered_ = true;
    answered_ = true;
    return true;
}

template <class Ready>
bool ShmPort::await_ring(Ready ready) {
    const long begun = now_ms();
    // Kept outside the loop with the start time, so that the keyboard check sees one long wait and
    // not a new one per slice.
    bool noticed = false;
    for (;;) {
        if (ring_.wait(ready, WAIT_SLICE_MS)) return true;
        if (peer_closed()) peer_gone("closed the connection");
        if (end_key_unplugs(begun, noticed)) return false;
    }
}

bool ShmPort::send_held() {
    if (!hello_answered_ && !take_hello_answer()) return false;
    if (unplugged_) return true;
    const auto count = static_cast<std::uint32_t>(held_count_);
    if (!await_ring([&] { return ring_.room() >= count || ring_.requests_broken(); })) return true;
    if (ring_.requests_broken()) peer_gone("broke the shared ring (it took more requests than tov put)");
    // While this is set, release() leaves the ring alone, so a signal between put and publish
    // cannot add a second batch to a half-finished one.
    sending_ = 1;
    ring_.put(held_.data(), count);
    held_count_ = 0;
    ring_.publish();
    sending_ = 0;
    return true;
}

bool ShmPort::receive(std::uint8_t* bytes, std::size_t count) {
    const auto due = static_cast<std::uint32_t>(count);
    // Waits for the whole answer: with 5 bytes due and 3 waiting it goes on waiting. When the end
    // key unplugs the cable, it returns true with `bytes` unfilled.
    if (!await_ring([&] { return ring_.waiting() >= due; })) return true;
    if (ring_.waiting() > RING_BYTES) peer_gone("broke the shared ring (more answers than it holds)");
    ring_.take(bytes, due);
    return true;
}

}  // namespace tov::host
