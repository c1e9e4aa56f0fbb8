/*
 * Drives a parallel port through ioctl requests on an open ppdev device. A successful open() comes
 * first; the register methods then move one byte each through transfer(), and release() gives up
 * the claim and closes the device. They share fd_, where -1 means closed, and claimed_, which is
 * set only once both set-up requests have succeeded. Errors travel as returned errno values, so
 * later calls cannot overwrite them.
 */
#include "host/ports/ppdev_port.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/base/eintr.h"
#include "host/base/end.h"

namespace tov::host {

namespace {
class KernelPpdev : public PpdevCalls {
public:
    int open(const char* path, int& fd) override {
        fd = retry_interrupted([&] { return ::open(path, O_RDWR | O_CLOEXEC); });
        return fd >= 0 ? 0 : errno;
    }
    int ioctl(int fd, unsigned long request, unsigned char* value) override {
        return retry_interrupted([&] { return ::ioctl(fd, request, value); }) == 0 ? 0 : errno;
    }
    void close(int fd) override { ::close(fd); }
};

std::string advice(const std::string& path, int error) {
    std::string line = "port " + path + ": " + std::strerror(error);
    switch (error) {
    case ENOENT:
        return line + " (is the ppdev module loaded? or choose another port: --port=/dev/parportN, "
                      "io:0xBASE, unix2:PATH or unix:PATH for the virtual cable, gpio:CHIP for a board's "
                      "GPIO lines)";
    case EACCES:
    case EPERM:
        return line + " (the user is not in the group lp: sudo adduser $USER lp, then log in again)";
    case ENXIO:
    case EBUSY:
        return line + " (the printer driver lp probably holds the port: sudo rmmod lp)";
    case ENOTTY:
        return line + " (this is no ppdev parallel port device)";
    default:
        return line;
    }
}
}  // namespace

PpdevCalls& kernel_ppdev() {
    static KernelPpdev calls;
    return calls;
}

PpdevPort::PpdevPort(PpdevCalls& calls, std::string path) : calls_(calls), path_(std::move(path)) {}

PpdevPort::~PpdevPort() { release(); }

std::string PpdevPort::open() {
    int error = calls_.open(path_.c_str(), fd_);
    if (error != 0) {
        // Set here as well, so that the closed state does not depend on what the failed call left
        // in fd_.
        fd_ = -1;
        return advice(path_, error);
    }
    // PPEXCL has to precede PPCLAIM, because exclusive use takes effect when the port is claimed.
    // If either fails, claimed_ is still false and release() only closes the device.
    error = calls_.ioctl(fd_, PPEXCL, nullptr);
    if (error == 0) error = calls_.ioctl(fd_, PPCLAIM, nullptr);
    if (error != 0) {
        release();
        return advice(path_, error);
    }
    claimed_ = true;
    return "";
}

void PpdevPort::release() {
    if (fd_ < 0) return;
    int fd = fd_;
    // Cleared before the calls below, so that a release() entered from a signal handler after this
    // point returns at once instead of closing the same descriptor twice.
    fd_ = -1;
    if (claimed_) calls_.ioctl(fd, PPRELEASE, nullptr);
    claimed_ = false;
    calls_.close(fd);
}

void PpdevPort::transfer(unsigned long request, const char* name, unsigned char& value) {
    // A closed port gives EBADF without a system call. The byte goes either way: the write
    // requests read it, PPRSTATUS fills it in.
    int error = fd_ < 0 ? EBADF : calls_.ioctl(fd_, request, &value);
    if (error != 0) {
        std::string line = "port " + path_ + ": " + name + " failed: " + std::strerror(error);
        fail(line.c_str());
    }
}

void PpdevPort::write_data(std::uint8_t value) {
    unsigned char byte = value;
    transfer(PPWDATA, "writing the data register", byte);
}

void PpdevPort::write_control(std::uint8_t value) {
    unsigned char byte = value;
    transfer(PPWCONTROL, "writing the control register", byte);
}

std::uint8_t PpdevPort::read_status() {
    unsigned char byte = 0;
    transfer(PPRSTATUS, "reading the status register", byte);
    return byte;
}

}  // namespace tov::host
