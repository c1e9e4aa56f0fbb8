// The parallel port by direct port I/O (inb/outb) at a given base: data at
// base, status at base + 1, control at base + 2. It needs the right to do raw
// I/O (root, or the capability CAP_SYS_RAWIO).
#pragma once

#include <cstdint>
#include <string>

#include "host/ports/port.h"

namespace tov::host {

// The machine's port instructions and the permission for them, so that a test
// can stand in for the processor.
class RawIo {
public:
    virtual ~RawIo() = default;
    // Asks for access to `count` ports from `first`; 0 or an errno value.
    virtual int allow(std::uint16_t first, unsigned count) = 0;
    virtual void out(std::uint16_t address, std::uint8_t value) = 0;
    virtual std::uint8_t in(std::uint16_t address) = 0;
};

// The processor's own; on a machine without port instructions `allow` fails.
RawIo& machine_raw_io();

class IoPort : public LinuxPort {
public:
    IoPort(RawIo& io, std::uint16_t base, std::string name);

    std::string open() override;
    void release() override {}

    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;
    LineNames line_names() const override { return parallel_connector_lines(); }

private:
    RawIo& io_;
    std::uint16_t base_;
    std::string name_;
};

}  // namespace tov::host
