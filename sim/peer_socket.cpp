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

namespace tov::sim {

namespace {
constexpr int EINTR_RETRY_LIMIT = 100;
constexpr std::size_t BUFFER_SIZE = 4096;
constexpr std::size_t MESSAGE = 2;
constexpr int MESSAGE_SPIN_LIMIT = 200;
constexpr std::size_t USED_MESSAGE = 9;
constexpr std::size_t LEASE_ANSWER = 5;
constexpr std::uint8_t VERSION = 'V';
constexpr std::uint8_t USED = 'U';

std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

bool send_all(int fd, const std::uint8_t* bytes, std::size_t count) {
    std::size_t sent = 0;
    for (int step = 0; step < EINTR_RETRY_LIMIT && sent < count; ++step) {
        ssize_t n = ::send(fd, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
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
    for (int attempt = 0; attempt < EINTR_RETRY_LIMIT; ++attempt) {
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

CableEnd CableListener::serve(Cable& cable, const std::function<bool()>& done, int silence_ms) {
    auto start = SteadyClock::now();
    std::uint8_t buffer[BUFFER_SIZE];
    std::uint8_t answers[BUFFER_SIZE / 2 * LEASE_ANSWER];
    std::size_t have = 0;     // the first bytes of a message whose rest has not come yet
    bool first = true;        // the next message is the session's first
    bool answering = true;    // false once tov has gone: its last messages are still taken in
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
        // One blocking read per turn. Looking without blocking first (even
        // with the processor given away between looks) gains little when tov
        // has a processor of its own, and loses much when it shares one.
        ssize_t n = -1;
        errno = EAGAIN;
        // Version 2: tov's next message mostly follows an answer within
        // microseconds; looking for it a while costs less than a sleep and a
        // wake-up. Waits on an idle line are leases, which need no look.
        for (int spin = 0; stats_.version == 2 && spin < MESSAGE_SPIN_LIMIT && n < 0 && errno == EAGAIN; ++spin)
            n = ::recv(fd_, buffer + have, sizeof buffer - have, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = ::recv(fd_, buffer + have, sizeof buffer - have, 0);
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
            if (have != 0) error_ = "the connection ended inside a message";
            end = have != 0 ? CableEnd::broken : CableEnd::tov_closed;
            break;
        }
        const std::size_t total = have + static_cast<std::size_t>(n);
        std::size_t at = 0;
        std::size_t answer_bytes = 0;
        bool stop = false;
        while (!stop && at + MESSAGE <= total) {
            const std::uint8_t kind = buffer[at];
            const std::uint8_t value = buffer[at + 1];
            const std::size_t size = kind == USED && stats_.version == 2 ? USED_MESSAGE : MESSAGE;
            if (at + size > total) break;
            const bool opening = first;
            first = false;
            ++stats_.messages;
            if (kind == VERSION && opening && value == 2) {
                stats_.version = 2;
            } else if (kind == 'D') {
                granted = 0;
                ++stats_.port_ops;
                cable.write_data(value);
            } else if (kind == 'C') {
                granted = 0;
                ++stats_.port_ops;
                cable.write_control(value);
            } else if (kind == 'S' && value == 0) {
                ++stats_.port_ops;
                ++stats_.status_reads;
                ++stats_.round_trips;
                const std::uint8_t status = cable.read_status();
                answers[answer_bytes++] = status;
                if (stats_.version == 2) {
                    granted = cable.lease();
                    if (granted != 0) ++stats_.leases;
                    for (int i = 0; i < 4; ++i) answers[answer_bytes++] = static_cast<std::uint8_t>(granted >> (8 * i));
                }
            } else if (size == USED_MESSAGE) {
                const std::uint32_t reads = get32(buffer + at + 1), writes = get32(buffer + at + 5);
                if (std::uint64_t{reads} + writes > granted) {
                    error_ = "a lease report of " + std::to_string(reads) + " reads and " + std::to_string(writes) +
                             " writes, more than the " + std::to_string(granted) + " operations granted";
                    stop = true;
                    break;
                }
                granted = 0;
                cable.pass(reads, writes);
                stats_.port_ops += std::uint64_t{reads} + writes;
                stats_.status_reads += reads;
                stats_.leased_ops += std::uint64_t{reads} + writes;
            } else {
                error_ = "a message that is not D, C or S 0" + std::string(stats_.version == 2 ? " or U" : "") + ": " +
                         std::to_string(kind) + " " + std::to_string(value);
                stop = true;
                break;
            }
            at += size;
            if (done()) {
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
        have = total - at;
        if (have != 0) std::memmove(buffer, buffer + at, have);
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
