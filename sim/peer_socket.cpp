#include "sim/peer_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/ports/unix_port.h"
#include "host/process/eintr.h"
#include "sim/cable_messages.h"

namespace tov::sim {

namespace {
// A send may move fewer bytes than asked; each call moves at least one.
constexpr int SEND_STEP_LIMIT = 1024;
// Looks for tov's next message without sleeping before a blocking read.
constexpr int MESSAGE_SPIN_LIMIT = 200;

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

bool send_all(int fd, const std::uint8_t* bytes, std::size_t count) {
    std::size_t sent = 0;
    for (int step = 0; step < SEND_STEP_LIMIT && sent < count; ++step) {
        ssize_t n = host::retry_interrupted([&] { return ::send(fd, bytes + sent, count - sent, MSG_NOSIGNAL); });
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return sent == count;
}
}  // namespace

CableListener::~CableListener() { close(); }

std::string CableListener::listen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) return "no socket path given";
    if (path.size() >= sizeof address.sun_path)
        return path + ": the socket path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return path + ": a file that is not a socket is in the way";
        ::unlink(path.c_str());
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        std::string reason = path + ": " + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return reason;
    }
    path_ = path;
    return "";
}

std::string CableListener::accept(int timeout_ms) {
    auto start = SteadyClock::now();
    for (int attempt = 0; attempt < host::EINTR_RETRY_LIMIT; ++attempt) {
        int left = timeout_ms - static_cast<int>(seconds_since(start) * 1000);
        if (left <= 0) break;
        pollfd p{listen_fd_, POLLIN, 0};
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("poll: ") + std::strerror(errno);
        if (n == 0) break;
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ >= 0) {
            // One tov at a time: a second one that connects now is refused,
            // and one already waiting in the backlog is reset.
            ::close(listen_fd_);
            listen_fd_ = -1;
            return "";
        }
        if (errno != EINTR && errno != ECONNABORTED) return std::string("accept: ") + std::strerror(errno);
    }
    return "tov did not connect within " + std::to_string(timeout_ms / 1000) + " s";
}

CableEnd CableListener::serve(LeasingPort& cable, const std::function<bool()>& done, int silence_ms) {
    auto start = SteadyClock::now();
    CableMessages in(CableMessages::Speaks::versions_1_and_2);
    // One answer for each message a read can bring, with its lease.
    std::uint8_t answers[CableMessages::CAPACITY / 2 * host::CABLE_LEASE_ANSWER];
    bool answering = true;      // false once tov has gone: its last messages are still taken in
    std::uint64_t granted = 0;  // the lease of the last answer, while tov may still use it
    CableEnd end = CableEnd::broken;
    // Each turn reads once; a turn that finds nothing waits at most silence_ms,
    // so a silent tov ends the loop, and a talking one is bounded by its messages.
    timeval limit{silence_ms / 1000, (silence_ms % 1000) * 1000};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        error_ = std::string("setsockopt: ") + std::strerror(errno);
        return CableEnd::broken;
    }
    for (;;) {
        // One blocking read per turn. Version 2: tov's next message mostly
        // follows an answer within microseconds, and looking for it a while
        // costs less than a sleep and a wake-up; waits on an idle line are
        // leases, which need no look. Version 1 looks only once: with every
        // rest of tov a round trip, looking would keep a core busy.
        ssize_t n = -1;
        errno = EAGAIN;
        for (int spin = 0; in.version() == 2 && spin < MESSAGE_SPIN_LIMIT && n < 0 && errno == EAGAIN; ++spin)
            n = ::recv(fd_, in.space(), in.room(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = ::recv(fd_, in.space(), in.room(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            end = CableEnd::silent;
            break;
        }
        if (n < 0 && errno == ECONNRESET) n = 0;  // tov went with our last answer unread
        if (n < 0) {
            error_ = std::string("recv: ") + std::strerror(errno);
            break;
        }
        if (n == 0) {
            if (in.inside_message()) error_ = "the connection ended inside a message";
            end = in.inside_message() ? CableEnd::broken : CableEnd::tov_closed;
            break;
        }
        in.received(static_cast<std::size_t>(n));
        std::size_t answer_bytes = 0;
        bool stop = false;
        for (CableMessage m; !stop && in.next(m);) {
            ++stats_.messages;
            std::uint8_t status = 0;
            const CableRequest request = serve_message(cable, m, status);
            switch (request) {
                case CableRequest::write_data:
                case CableRequest::write_control:
                    granted = 0;
                    ++stats_.port_ops;
                    break;
                case CableRequest::read_status:
                    ++stats_.port_ops;
                    ++stats_.status_reads;
                    ++stats_.round_trips;
                    answers[answer_bytes++] = status;
                    if (in.version() == 2) {
                        granted = cable.lease();
                        if (granted != 0) ++stats_.leases;
                        for (int i = 0; i < 4; ++i) answers[answer_bytes++] = static_cast<std::uint8_t>(granted >> (8 * i));
                    }
                    break;
                case CableRequest::version_2:
                    stats_.version = 2;
                    break;
                case CableRequest::lease_used: {
                    const std::uint64_t used = std::uint64_t{m.reads} + m.writes;
                    if (used > granted) {
                        error_ = "a lease report of " + std::to_string(m.reads) + " reads and " + std::to_string(m.writes) +
                                 " writes, more than the " + std::to_string(granted) + " operations granted";
                        stop = true;
                        break;
                    }
                    granted = 0;
                    cable.pass(m.reads, m.writes);
                    stats_.port_ops += used;
                    stats_.status_reads += m.reads;
                    stats_.leased_ops += used;
                    break;
                }
                case CableRequest::malformed:
                    error_ = m.malformed_text();
                    stop = true;
                    break;
            }
            if (!stop && done()) {
                end = CableEnd::peer_done;
                stop = true;
            }
        }
        if (answering && answer_bytes != 0 && !send_all(fd_, answers, answer_bytes)) {
            // tov has gone: what it sent before it went is still read and
            // taken in, to the end of the stream.
            answering = false;
        }
        if (stop) break;
    }
    stats_.seconds = seconds_since(start);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return end;
}

void CableListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace tov::sim
