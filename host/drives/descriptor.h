// A file descriptor that is closed when it goes, and a directory's listing
// opened from a descriptor of the directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace tov::host
