/*
 * Serves one client on a Unix socket from a thread of its own, passing each message to
 * sim::serve_message with side_. The constructor listens before it starts the thread, so a client
 * can connect as soon as the object exists. serve() accepts one connection, runs
 * serve_connection() on it, then sets closed_ under the mutex and wakes wait_until_closed().
 * hang_up() ends the thread early, and the destructor calls it before closing the descriptors that
 * the thread polls.
 */
#include "support/socket_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/cable_messages.h"

namespace tov::test {

namespace {
// How long the peer waits, per poll, before it looks for a stop request.
constexpr int STOP_CHECK_MS = 100;
// The peer gives up a connection that has been silent this long.
constexpr int SILENCE_LIMIT_MS = 60'000;

bool send_byte(int fd, std::uint8_t value) {
    // MSG_NOSIGNAL turns a client that has gone into a failed send instead of a SIGPIPE.
    return ::send(fd, &value, 1, MSG_NOSIGNAL) == 1;
}

// Waits for `fd` or the stop pipe. 1 when fd is readable, 0 after the time,
// -1 when asked to stop.
int wait_readable(int fd, int stop_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    // An interrupted poll counts as a turn in which nothing came; any other failure ends the
    // serving like a stop.
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (fds[1].revents) return -1;
    return fds[0].revents ? 1 : 0;
}
}  // namespace

int listen_unix(const std::string& path) {
    sockaddr_un address{};
    // Leaves room for the terminating zero: with a 108-byte sun_path the longest path is 107
    // characters.
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        // close() may change errno, which the constructor puts in its message.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

SocketPeer::SocketPeer(host::Port& side) : side_(side), dir_("tov-cable") {
    path_ = dir_.path("cable");
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listen_fd_ = listen_unix(path_);
    if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
}

SocketPeer::~SocketPeer() {
    hang_up();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void SocketPeer::hang_up() {
    // Already joined, by an earlier call or by wait_until_closed(); this makes a second call
    // harmless.
    if (!thread_.joinable()) return;
    // Both signals are needed: the flag stops a connection whose data keeps coming and so never
    // polls, and the byte wakes a poll at once. Nobody reads the byte, so later polls see it too.
    stopping_ = true;
    char stop = 1;
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
}

bool SocketPeer::wait_until_closed(int timeout_ms) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a connection that closed before this call as well as spurious
        // wakeups.
        if (!ended_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return closed_; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
}

void SocketPeer::serve() {
    // 60000 / 100 = 600 turns of waiting for a client.
    constexpr int ACCEPT_WAIT_LIMIT = SILENCE_LIMIT_MS / STOP_CHECK_MS;
    for (int turn = 0; turn < ACCEPT_WAIT_LIMIT; ++turn) {
        int ready = wait_readable(listen_fd_, stop_pipe_[0], STOP_CHECK_MS);
        if (ready < 0) break;
        if (ready == 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connected_ = true;
        serve_connection(fd);
        ::close(fd);
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set on every way out of the loop, also when no client ever came, so a waiter is released
    // then too.
    closed_ = true;
    ended_.notify_all();
}

void SocketPeer::serve_connection(int fd) {
    constexpr int SILENT_TURN_LIMIT = SILENCE_LIMIT_MS / STOP_CHECK_MS;
    sim::CableMessages in;
    for (int silent = 0; silent < SILENT_TURN_LIMIT && !stopping_;) {
        // Read what is there first; wait (and look for a stop) only when nothing is.
        ssize_t n = ::recv(fd, in.space(), in.room(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = wait_readable(fd, stop_pipe_[0], STOP_CHECK_MS);
            if (ready < 0) return;
            if (ready == 0) ++silent;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A close between messages is a normal end; only one that cuts a message short is an
        // error.
        if (n == 0 && in.inside_message()) protocol_error_ = "the connection ended inside a message";
        if (n <= 0) return;
        silent = 0;
        in.received(static_cast<std::size_t>(n));
        // One recv can bring several messages; they are served in order before the next read.
        for (sim::CableMessage m; in.next(m);) {
            const sim::CableRequest request = m.request();
            if (request == sim::CableRequest::malformed && pass_over_unknown_) continue;
            if (request == sim::CableRequest::malformed) {
                protocol_error_ = m.malformed_text();
                return;
            }
            // Checked before serving: with hang_up_after_ at 3, three status reads are answered
            // and the fourth finds the connection closed.
            if (request == sim::CableRequest::read_status && status_reads_ >= hang_up_after_) return;
            std::uint8_t status = 0;
            sim::serve_message(side_, m, status);
            if (request == sim::CableRequest::read_status) {
                if (!send_byte(fd, status)) return;
                ++status_reads_;
            }
            if (done_ && done_()) return;
        }
    }
}

}  // namespace tov::test
