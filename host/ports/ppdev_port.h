// The parallel port through the kernel's ppdev driver (/dev/parportN). The
// port is claimed for tov alone (PPEXCL, then PPCLAIM) and released at every
// end. ppdev passes raw register values, which is what the line protocol uses.
#pragma once

#include <string>

#include "host/ports/port.h"

namespace tov::host {

// The system calls behind a ppdev port, so that a test can stand in for the
// kernel. Each returns 0 or an errno value.
class PpdevCalls {
public:
    virtual ~PpdevCalls() = default;
    virtual int open(const char* path, int& fd) = 0;
    // `value` is the byte that PPWDATA, PPWCONTROL and PPRSTATUS move;
    // null for the requests without one.
    virtual int ioctl(int fd, unsigned long request, unsigned char* value) = 0;
    virtual void close(int fd) = 0;
};

// The kernel's own calls.
PpdevCalls& kernel_ppdev();

class PpdevPort : public LinuxPort {
public:
    PpdevPort(PpdevCalls& calls, std::string path);
    ~PpdevPort() override;
    PpdevPort(const PpdevPort&) = delete;
    PpdevPort& operator=(const PpdevPort&) = delete;

    // Opens the device and claims the port. "" or the line that says why not
    // and what to do.
    std::string open() override;
    // Releases the port and closes the device.
    void release() override;

    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;
    LineNames line_names() const override { return parallel_connector_lines(); }

private:
    void transfer(unsigned long request, const char* name, unsigned char& value);

    PpdevCalls& calls_;
    std::string path_;
    int fd_ = -1;
    bool claimed_ = false;
};

}  // namespace tov::host
