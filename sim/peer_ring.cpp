#include "sim/peer_ring.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/ports/cable_ring.h"
#include "host/ports/unix_port.h"

namespace tov::sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// While tov sends nothing (it rests under a lease), each sleep that finds
// nothing doubles the next one's limit up to this: a resting peer wakes
// less than once a second to look at the socket. tov's end wakes it at once;
// a killed tov is noticed within one limit.
constexpr int LONGEST_SLEEP_MS = 1600;

// True when tov has closed its end of the socket (looked at without waiting).
bool tov_gone(int socket) {
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The hello's status read: no port operation, only the question a peer of
// version 1 would answer with one byte.
bool take_hello_read(CableMessages& in) {
    CableMessage m{};
    return in.next(m) && m.request() == CableRequest::read_status && !in.inside_message();
}

}  // namespace

ssize_t receive_with_descriptor(int socket, std::uint8_t* bytes, std::size_t room, int& descriptor) {
    iovec data{bytes, room};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) return n;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS || h->cmsg_len < CMSG_LEN(sizeof(int))) continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
        if (descriptor >= 0) ::close(descriptor);
        descriptor = fd;
    }
    return n;
}

CableEnd serve_ring(int socket, int region_fd, CableMessages& in, CableService& service, int silence_ms,
                    std::string& error) {
    if (region_fd < 0) {
        error = "the hello of version 3 came without its shared region";
        return CableEnd::broken;
    }
    host::RingRegion* region = host::map_ring_region(region_fd);
    ::close(region_fd);
    if (region == nullptr) {
        error = "the shared region of the hello of version 3 does not have its layout";
        return CableEnd::broken;
    }
    if (!take_hello_read(in)) {
        host::unmap_ring_region(region);
        error = "the hello of version 3 is not 'V' 3 'S' 0";
        return CableEnd::broken;
    }
    const std::uint8_t answer[host::RING_HELLO_ANSWER] = {host::CABLE_VERSION, host::CABLE_VERSION_RING};
    if (::send(socket, answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer)) {
        host::unmap_ring_region(region);
        return CableEnd::tov_closed;
    }
    in.carry_ring();
    host::RingEnd ring(region, host::RingEnd::Role::peer);
    std::uint8_t answers[CableService::ANSWERS];
    auto last_message = SteadyClock::now();
    bool answering = true;  // false once tov has gone: its last messages are still taken in
    CableEnd end = CableEnd::broken;
    auto has_messages = [&ring] { return ring.waiting() != 0; };
    int sleep_ms = host::WAIT_SLICE_MS;
    for (;;) {
        if (!has_messages() && !ring.spin(has_messages)) {
            // Before a sleep, a look at the socket: tov may have gone. Its
            // last messages are in the ring before it closes the socket.
            if (tov_gone(socket) && !has_messages()) {
                if (in.inside_message()) error = "the connection ended inside a message";
                end = in.inside_message() ? CableEnd::broken : CableEnd::tov_closed;
                break;
            }
            if (!ring.sleep(has_messages, sleep_ms)) {
                sleep_ms = std::min(sleep_ms * 2, LONGEST_SLEEP_MS);
                if (SteadyClock::now() - last_message > std::chrono::milliseconds(silence_ms)) {
                    end = CableEnd::silent;
                    break;
                }
                continue;
            }
        }
        const std::uint32_t waiting = ring.waiting();
        if (waiting > host::RING_BYTES) {
            error = "tov broke the shared ring (more messages than it holds)";
            break;
        }
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(waiting, in.room()));
        ring.take(in.space(), count);
        in.received(count);
        sleep_ms = host::WAIT_SLICE_MS;
        last_message = SteadyClock::now();
        std::size_t answer_bytes = 0;
        bool hello = false;
        const bool stop = service.take(in, answers, answer_bytes, hello, end);
        if (hello) {
            error = "a second hello of version 3";
            end = CableEnd::broken;
            break;
        }
        if (answering && answer_bytes != 0) {
            const auto bytes = static_cast<std::uint32_t>(answer_bytes);
            // tov takes each answer before its next read: room runs out only
            // when it has gone.
            while (ring.room() < bytes && !tov_gone(socket)) ring.wait([&] { return ring.room() >= bytes; }, host::WAIT_SLICE_MS);
            if (ring.room() >= bytes) {
                ring.put(answers, bytes);
                ring.publish();
            } else {
                answering = false;
            }
        }
        if (stop) break;
    }
    host::unmap_ring_region(region);
    return end;
}

}  // namespace tov::sim
