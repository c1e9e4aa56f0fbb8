/*
 * Carries register accesses as short messages over a stream socket. Writes only queue their
 * messages in a fixed buffer; a status read adds its own request, sends the whole queue and blocks
 * for one byte in answer. open() must succeed before a status read, and release() sends what is
 * still queued.
 */
#include "host/linux_port_unix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/eintr.h"
#include "host/linux_end.h"

namespace tov::host {

namespace {
// A send may move fewer bytes than asked; each call moves at least one.
constexpr int SEND_STEP_LIMIT = 1024;
}  // namespace

UnixPort::UnixPort(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}

UnixPort::~UnixPort() { release(); }

std::string UnixPort::open() {
    std::string line = "port " + name_ + ": ";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the final NUL, so a path as long as the array is refused: with 108
    // bytes, 107 is the most.
    if (path_.size() >= sizeof address.sun_path)
        return line + "the socket path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return line + std::strerror(errno);
    // errno is saved here because the close() below may change it before the message is chosen.
    const int error =
        retry_interrupted([&] { return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address); }) == 0
            ? 0
            : errno;
    if (error == 0) return "";
    ::close(fd_);
    fd_ = -1;
    if (error == ENOENT) return line + "no such socket (start the peer first, or choose another port with --port)";
    if (error == ECONNREFUSED) return line + "no peer listens on this socket (connection refused)";
    return line + std::strerror(error);
}

void UnixPort::release() {
    if (fd_ < 0) return;
    send_held();  // at the end, a peer that has gone already is no error
    ::close(fd_);
    fd_ = -1;
}

void UnixPort::hold(std::uint8_t kind, std::uint8_t value) {
    // Keeps both stores inside the array: at 508 held bytes, 508 + 4 is 512 and the message goes
    // in; at 510 the queue is sent first.
    if (held_count_ + 2 * CABLE_MESSAGE > held_.size() && !send_held()) peer_gone("closed the connection");
    held_[held_count_++] = kind;
    held_[held_count_++] = value;
}

bool UnixPort::send_held() {
    std::size_t sent = 0;
    for (int step = 0; step < SEND_STEP_LIMIT && sent < held_count_; ++step) {
        // Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE; with it the call
        // fails and the loop stops.
        ssize_t n = retry_interrupted([&] { return ::send(fd_, held_.data() + sent, held_count_ - sent, MSG_NOSIGNAL); });
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    bool all_sent = sent == held_count_;
    // Cleared even after a failure, so unsent bytes are dropped, not sent again.
    held_count_ = 0;
    return all_sent;
}

void UnixPort::peer_gone(const char* how) {
    std::string line = "the peer at " + name_ + " " + how;
    ::close(fd_);
    fd_ = -1;
    held_count_ = 0;
    fail(line.c_str());
}

void UnixPort::write_data(std::uint8_t value) { hold(CABLE_DATA, value); }

void UnixPort::write_control(std::uint8_t value) { hold(CABLE_CONTROL, value); }

std::uint8_t UnixPort::read_status() {
    if (fd_ < 0) peer_gone("is not connected");
    // Queued behind the held writes, so the peer receives them before this request.
    hold(CABLE_STATUS, 0);
    if (!send_held()) peer_gone("closed the connection");
    std::uint8_t status = 0;
    ssize_t n = retry_interrupted([&] { return ::recv(fd_, &status, 1, 0); });
    if (n == 1) return status;
    // A peer that closes with messages unread leaves a reset, not an end.
    if (n == 0 || errno == ECONNRESET) peer_gone("closed the connection");
    std::string how = std::string("could not be read from: ") + std::strerror(errno);
    peer_gone(how.c_str());
}

}  // namespace tov::host
