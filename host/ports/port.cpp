/*
 * Turns a parsed port choice into one backend object, built but not yet opened; the caller owns it
 * and has to call open() on it.
 */
#include "host/ports/port.h"

#include "host/ports/gpio_port.h"
#include "host/ports/io_port.h"
#include "host/ports/ppdev_port.h"
#include "host/ports/cable_port.h"

namespace tov::host {

std::unique_ptr<LinuxPort> make_port(const PortChoice& choice) {
    switch (choice.kind) {
    case PortChoice::Kind::Io:
        return std::make_unique<IoPort>(machine_raw_io(), choice.io_base, choice.text);
    case PortChoice::Kind::Unix:
        return make_socket_cable(choice.path, choice.text, choice.cable_version);
    case PortChoice::Kind::Tcp:
        return make_tcp_cable(choice.host, choice.tcp_port, choice.text, choice.cable_version);
    case PortChoice::Kind::Gpio:
        return std::make_unique<GpioPort>(kernel_gpio(), choice.path, choice.gpio_lines, choice.text);
    case PortChoice::Kind::Ppdev:
        break;
    }
    // Ppdev breaks out of the switch to here, so every path returns a port. It gets only the path,
    // which also names it in its messages.
    return std::make_unique<PpdevPort>(kernel_ppdev(), choice.path);
}

}  // namespace tov::host
