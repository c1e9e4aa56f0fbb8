/*
 * Builds the port object that a port specification asks for and hands its ownership to the caller.
 */
#include "host/linux_port.h"

#include "host/linux_port_io.h"
#include "host/linux_port_ppdev.h"
#include "host/linux_port_unix.h"

namespace tov::host {

std::unique_ptr<LinuxPort> make_port(const PortSpec& spec) {
    switch (spec.kind) {
    case PortSpec::Kind::Io:
        return std::make_unique<IoPort>(machine_raw_io(), spec.base, spec.text);
    case PortSpec::Kind::Unix:
        return std::make_unique<UnixPort>(spec.path, spec.text);
    // Leaves the switch for the return below, so every path returns a port.
    case PortSpec::Kind::Ppdev:
        break;
    }
    return std::make_unique<PpdevPort>(kernel_ppdev(), spec.path);
}

}  // namespace tov::host
