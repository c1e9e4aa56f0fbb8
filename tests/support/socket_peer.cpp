/*
 * Serves one connection of the virtual cable from a background thread and passes its messages to a
 * host::Port. The constructor is listening before it starts the thread, so path() can be connected
 * to as soon as the object exists. serve() waits for tov, serve_connection() handles messages
 * until an end condition, and then serve() closes the cable and sets closed_ under the mutex,
 * which wakes wait_until_closed(). Both waits are cut into short turns so that stopping_ is
 * noticed between them.
 */
#include "support/socket_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <tovcable.h>

namespace tov::test {

namespace {
// How long the peer waits for tov, per look, before it looks for a stop request.
constexpr int STOP_CHECK_MS = 100;
// The peer gives up a connection that has been silent this long.
constexpr int SILENCE_LIMIT_MS = 60'000;
}  // namespace

int listen_unix(const std::string& path) {
    sockaddr_un address{};
    // The path needs room for its terminating zero, which the copy below includes: with Linux's
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        // close() may change errno, so the cause from bind() or listen() is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

SocketPeer::SocketPeer(host::Port& side) : side_(side), dir_("tov-cable") {
    path_ = dir_.path("cable");
    char why[256] = "";
    cable_ = tovcable_listen(path_.c_str(), why, sizeof why);
    if (cable_ == nullptr) throw std::runtime_error("cannot listen on " + path_ + ": " + why);
    thread_ = std::thread([this] { serve(); });
}

SocketPeer::~SocketPeer() {
    hang_up();
    tovcable_close(cable_);
}

// A second call finds the thread joined and returns, so the destructor may follow an explicit
// hang-up.
void SocketPeer::hang_up() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
}

bool SocketPeer::wait_until_closed(int timeout_ms) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ended_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return closed_; })) return false;
    }
    // After the join, what the peer thread wrote can be read without a lock.
    if (thread_.joinable()) thread_.join();
    return true;
}

void SocketPeer::serve() {
    // 60,000 / 100 gives 600 turns, about a minute of waiting.
    constexpr int ACCEPT_WAIT_LIMIT = SILENCE_LIMIT_MS / STOP_CHECK_MS;
    for (int turn = 0; turn < ACCEPT_WAIT_LIMIT && !stopping_; ++turn) {
        const int accepted = tovcable_accept(cable_, STOP_CHECK_MS);
        if (accepted == TOVCABLE_TIMEOUT) continue;
        if (accepted == TOVCABLE_OK) {
            connected_ = true;
            serve_connection();
        }
        break;
    }
    // The connection ends with the peer's serving: tov sees the hang-up now.
    tovcable_close(cable_);
    cable_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ended_.notify_all();
}

void SocketPeer::serve_connection() {
    constexpr int SILENT_TURN_LIMIT = SILENCE_LIMIT_MS / STOP_CHECK_MS;
    for (int silent = 0; silent < SILENT_TURN_LIMIT && !stopping_;) {
        tovcable_operation op{};
        const int result = tovcable_next(cable_, &op, STOP_CHECK_MS);
        if (result == TOVCABLE_TIMEOUT) {
            ++silent;
            continue;
        }
        if (result == TOVCABLE_FAILED) protocol_error_ = tovcable_error(cable_);
        if (result != TOVCABLE_OK) return;
        // Only consecutive timeouts count towards the limit.
        silent = 0;
        // This peer speaks version 1 only: it takes a 'V' for a message it
        // does not know, and hangs up.
        if (tovcable_version(cable_) != 1) {
            protocol_error_ = "tov opened version " + std::to_string(tovcable_version(cable_)) +
                              " of the cable, and this peer speaks version 1 only";
            return;
        }
        if (op.kind == TOVCABLE_WRITE_DATA) side_.write_data(op.value);
        if (op.kind == TOVCABLE_WRITE_CONTROL) side_.write_control(op.value);
        if (op.kind == TOVCABLE_READ_STATUS) {
            // With a limit of 2, the reads at counts 0 and 1 are answered and the third ends the
            // connection unanswered.
            if (status_reads_ >= hang_up_after_) return;
            tovcable_answer(cable_, side_.read_status(), 0);
            ++status_reads_;
        }
        if (done_ && done_()) return;
    }
}

}  // namespace tov::test
