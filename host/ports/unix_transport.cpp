/*
 * Connects a stream socket to the peer's Unix-domain path. connect_peer returns the open
 * descriptor, or -1 with the reason in `why` and no descriptor left open.
 */
#include "host/ports/unix_transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/base/eintr.h"

namespace tov::host {

int UnixTransport::connect_peer(std::string& why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 bytes pass and 108
    // are refused.
    if (path_.size() >= sizeof address.sun_path) {
        why = "the socket path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return -1;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (retry_interrupted([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); }) == 0)
        return fd;
    // Saved first, because close may change errno and the message would then give the wrong
    // reason.
    const int error = errno;
    ::close(fd);
    if (error == ENOENT) why = "no such socket (start the peer first, or choose another port with --port)";
    else if (error == ECONNREFUSED) why = "no peer listens on this socket (connection refused)";
    else why = std::strerror(error);
    return -1;
}

}  // namespace tov::host
