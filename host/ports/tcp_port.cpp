/*
 * Opens the TCP connection for a cable port and parses the HOST:PORT text that names a peer.
 * UnixPort::connect_socket calls connect_peer, keeps the descriptor it returns and sets the
 * timeouts; the base class then does the sending, receiving and closing. split_host_port is
 * independent of the class and writes its outputs only when it returns true.
 */
#include "host/ports/tcp_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/process/eintr.h"

namespace tov::host {

// The base is built before host_, so `host` is still whole when its text is joined; only then is
// it moved.
TcpPort::TcpPort(std::string host, std::uint16_t port, std::string name, int version)
    : UnixPort(host + ":" + std::to_string(port), std::move(name), version), host_(std::move(host)), port_(port) {}

int TcpPort::connect_peer(std::string& why) {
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
    // Each failed address overwrites this, so `why` tells of the last one tried.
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

bool split_host_port(const std::string& text, std::string& host, std::uint16_t& port) {
    // The last colon, so that "[::1]:80" splits into "[::1]" and "80".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string name = text.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    else if (name.find(':') != std::string::npos) return false;  // an IPv6 address needs its brackets
    const std::string digits = text.substr(colon + 1);
    // Digits only, since strtoul would also take a sign or leading blanks. At most five keep the
    // number from overflowing: 99999 passes here and fails the range test below.
    if (name.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) return false;
    const unsigned long number = std::strtoul(digits.c_str(), nullptr, 10);
    if (number == 0 || number > 65535) return false;
    host = name;
    port = static_cast<std::uint16_t>(number);
    return true;
}

}  // namespace tov::host
