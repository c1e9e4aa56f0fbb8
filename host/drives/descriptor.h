// A file descriptor that is closed when it goes, a directory's listing
// opened from a descriptor of the directory, and whole reads and writes at
// an offset.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "host/base/eintr.h"

namespace tov::host {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor away: the caller closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A listing of the directory open as `directory_fd` (which stays open and
// the caller's), to be closed with closedir; null when it cannot be read.
inline DIR* open_listing(int directory_fd) {
    Descriptor own(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = own.get() < 0 ? nullptr : ::fdopendir(own.get());
    if (listing != nullptr) own.release();
    return listing;
}

// Writes bytes[0, count) at `offset` of `fd`: false, with errno, when the disk took less.
inline bool pwrite_all(int fd, const std::uint8_t* bytes, std::size_t count, std::size_t offset) {
    std::size_t done = 0;
    while (done < count) {  // each turn writes at least one byte, or ends
        ssize_t n = retry_interrupted([&] {
            return ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        });
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads `count` bytes at `offset` of `fd`: false when fewer are there.
inline bool pread_all(int fd, std::uint8_t* bytes, std::size_t count, std::size_t offset) {
    std::size_t done = 0;
    while (done < count) {  // each turn reads at least one byte, or ends
        ssize_t n = retry_interrupted([&] {
            return ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        });
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tov::host
