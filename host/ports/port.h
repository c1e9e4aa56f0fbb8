// The port backends on Linux, chosen with --port: ppdev, direct I/O, the
// virtual cable and GPIO lines. Each is opened before the program starts and
// released at every end of the program.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"
#include "host/pure/options.h"

namespace tov::host {

class LinuxPort : public Port {
public:
    // Makes the port ready for use. "" or one line naming the port and the
    // reason it cannot be used.
    virtual std::string open() = 0;
    // Gives the port up. Harmless when repeated; safe in a signal handler.
    virtual void release() = 0;
};

// The backend for `choice`, not yet opened.
std::unique_ptr<LinuxPort> make_port(const PortChoice& choice);

}  // namespace tov::host
