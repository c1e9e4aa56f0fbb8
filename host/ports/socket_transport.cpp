#include "host/ports/socket_transport.h"

#include "host/ports/cable_codec.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tov::host {

namespace {
// Slices one wait for the peer may last: tov waits for an answer without a
// limit in practice (a peer stopped in a debugger stops tov with it).
constexpr long WAIT_SLICE_LIMIT = 1L << 40;
// A send or receive moves at least one byte per call that is not cut short.
constexpr int TRANSFER_STEP_LIMIT = 4096;
// Looks for an answer without sleeping (each some 0.2 µs) before a wait.
constexpr int ANSWER_SPIN_LIMIT = 200;
// A first answer that stays short this long comes from an older peer.
constexpr long OLDER_PEER_SILENCE_MS = 1000;
}  // namespace

SocketTransport::~SocketTransport() { close_socket(); }

std::string SocketTransport::open(int version) {
    std::string why;
    fd_ = connect_peer(why);
    if (fd_ < 0) return why;
    // A peer that answers at once answers within microseconds, and looking
    // for the answer a while costs less than going to sleep and being woken.
    // Version 1 rests with a round trip, so there it would keep a core busy.
    spin_ = version != CABLE_VERSION_PLAIN;
    // Blocking calls that give up after a slice, so that a wait can look at the keyboard.
    timeval slice{0, WAIT_SLICE_MS * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    return "";
}

void SocketTransport::close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SocketTransport::release(const std::uint8_t* bytes, std::size_t count) {
    if (fd_ < 0) return;
    if (count != 0) ::send(fd_, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    close_socket();
}

bool SocketTransport::await(short events, long slices) {
    const long begun = CableWatch::now_ms();
    bool noticed = false;
    for (long slice = 0; slice < slices; ++slice) {
        if (watch().unplugs(begun, noticed)) return false;
        const int keys = watch().key_fd();
        pollfd fds[2] = {{fd_, events, 0}, {keys, POLLIN, 0}};
        int n = ::poll(fds, keys >= 0 ? 2 : 1, WAIT_SLICE_MS);
        if (n < 0 && errno != EINTR) return true;  // the next call finds the fault
        if (n > 0 && fds[0].revents != 0) return true;
    }
    return true;
}

bool SocketTransport::peer_closed() {
    std::uint8_t byte = 0;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

CableIo SocketTransport::send(const std::uint8_t* bytes, std::size_t count) {
    if (fd_ < 0) return gone("is not connected");
    std::size_t sent = 0;
    sending_ = 1;
    for (int step = 0; step < TRANSFER_STEP_LIMIT && sent < count; ++step) {
        ssize_t n = ::send(fd_, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer reads nothing: wait, with an eye on the keyboard.
            if (!await(POLLOUT, WAIT_SLICE_LIMIT)) break;
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    sending_ = 0;
    if (watch().unplugged()) return CableIo::unplugged;
    return sent == count ? CableIo::done : gone("closed the connection");
}

CableIo SocketTransport::receive(std::uint8_t* bytes, std::size_t count, bool first) {
    if (fd_ < 0) return gone("is not connected");
    std::size_t got = 0;
    // Between the looks tov gives way to a peer that waits for this CPU.
    for (int spin = 0; spin_ && spin < ANSWER_SPIN_LIMIT && got < count; ++spin) {
        ssize_t n = ::recv(fd_, bytes + got, count - got, MSG_DONTWAIT);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        else ::sched_yield();
    }
    const long partial_since = CableWatch::now_ms();
    for (int step = 0; step < TRANSFER_STEP_LIMIT && got < count; ++step) {
        ssize_t n = ::recv(fd_, bytes + got, count - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // A peer that closes with messages unread leaves a reset, not an end.
        if (n == 0 || errno == ECONNRESET) return gone("closed the connection");
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A first answer that stops after one byte (or five, version 2's
            // answer) comes from a peer of that version, which sends no more.
            const bool partial = first && (got == 1 || got == CABLE_LEASE_ANSWER) && got < count;
            if (partial && CableWatch::now_ms() - partial_since >= OLDER_PEER_SILENCE_MS) {
                short_got_ = got;
                return CableIo::short_answer;
            }
            if (!await(POLLIN, partial ? 1 : WAIT_SLICE_LIMIT)) return CableIo::unplugged;
            continue;
        }
        if (errno != EINTR) return gone(std::string("could not be read from: ") + std::strerror(errno));
    }
    return got == count ? CableIo::done : gone("closed the connection");
}

}  // namespace tov::host
