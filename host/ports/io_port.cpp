/*
 * Reaches the parallel port's registers with the processor's own port instructions. IoPort adds a
 * register's offset to its base and passes the access to a RawIo, and MachineIo carries it out.
 * open() has to succeed before the first register access: on x86 an in or out without the
 * permission faults and kills the process.
 */
#include "host/ports/io_port.h"

#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TOV_HAS_PORT_IO 1
#else
#define TOV_HAS_PORT_IO 0
#endif

namespace tov::host {

namespace {
constexpr std::uint16_t DATA_OFFSET = 0;
constexpr std::uint16_t STATUS_OFFSET = 1;
constexpr std::uint16_t CONTROL_OFFSET = 2;
constexpr unsigned REGISTER_COUNT = 3;

#if TOV_HAS_PORT_IO
class MachineIo : public RawIo {
public:
    int allow(std::uint16_t first, unsigned count) override {
        // ioperm covers the first 0x400 ports; above them (PCI and PCIe
        // cards) only the I/O privilege level gives access.
        constexpr unsigned IOPERM_END = 0x400;
        constexpr int FULL_IO_PRIVILEGE = 3;
        // With base 0x378 the range ends at 0x37B, so ioperm opens just those three ports. A base
        // of 0x3FD ends at 0x400 and still fits; 0x3FE ends at 0x401 and takes iopl, which opens
        // every port.
        int result = first + count <= IOPERM_END ? ::ioperm(first, count, 1) : ::iopl(FULL_IO_PRIVILEGE);
        return result == 0 ? 0 : errno;
    }
    // outb takes the value first and the address second, the reverse of this interface; swapped
    // arguments would still compile.
    void out(std::uint16_t address, std::uint8_t value) override { ::outb(value, address); }
    std::uint8_t in(std::uint16_t address) override { return ::inb(address); }
};
#else
// No port instructions: the port can never be opened, so nothing is moved.
class MachineIo : public RawIo {
public:
    int allow(std::uint16_t, unsigned) override { return ENOSYS; }
    void out(std::uint16_t, std::uint8_t) override {}
    std::uint8_t in(std::uint16_t) override { return 0; }
};
#endif
}  // namespace

RawIo& machine_raw_io() {
    static MachineIo io;
    return io;
}

IoPort::IoPort(RawIo& io, std::uint16_t base, std::string name) : io_(io), base_(base), name_(std::move(name)) {}

std::string IoPort::open() {
    int error = io_.allow(base_, REGISTER_COUNT);
    if (error == 0) return "";
    std::string line = "port " + name_ + ": ";
    if (error == EPERM || error == EACCES)
        return line + "no right to do raw port I/O (run tov as root or give it the capability CAP_SYS_RAWIO)";
    if (error == ENOSYS) return line + "raw port I/O is not available on this system (use a ppdev port, --port=/dev/parportN)";
    return line + std::strerror(error);
}

void IoPort::write_data(std::uint8_t value) { io_.out(static_cast<std::uint16_t>(base_ + DATA_OFFSET), value); }

void IoPort::write_control(std::uint8_t value) { io_.out(static_cast<std::uint16_t>(base_ + CONTROL_OFFSET), value); }

std::uint8_t IoPort::read_status() { return io_.in(static_cast<std::uint16_t>(base_ + STATUS_OFFSET)); }

}  // namespace tov::host
