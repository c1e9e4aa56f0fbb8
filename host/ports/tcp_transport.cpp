#include "host/ports/tcp_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/base/eintr.h"

namespace tov::host {

namespace {
// HOST:PORT as the user writes it, an IPv6 address in brackets.
std::string host_and_port(const std::string& host, std::uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
}  // namespace

std::string TcpTransport::older_name(int version) const {
    return (version == 1 ? "tcp:" : "tcp2:") + host_and_port(host_, port_);
}

int TcpTransport::connect_peer(std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    if (const int error = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); error != 0) {
        why = host_ + ": no such host (" + ::gai_strerror(error) + ")";
        return -1;
    }
    int failure = ECONNREFUSED;
    // Each address the name has, in the resolver's order, until one answers.
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            failure = errno;
            continue;
        }
        if (retry_interrupted([&] { return ::connect(fd, at->ai_addr, at->ai_addrlen); }) == 0) {
            ::freeaddrinfo(found);
            // Every message is sent at once: each status read waits for its answer.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        failure = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (failure == ECONNREFUSED) why = "no peer listens at " + host_ + " port " + service + " (connection refused)";
    else why = std::strerror(failure);
    return -1;
}

}  // namespace tov::host
