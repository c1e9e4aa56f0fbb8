// The port backends on Linux, chosen with --port: ppdev, direct I/O, the
// virtual cable and GPIO lines. Each is opened before the program starts and
// released at every end of the program.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"
#include "host/line_names.h"
#include "host/pure/options.h"

namespace tov::host {

// What the keyboard holds while the port waits for its peer.
enum class KeyState { none, end_key, other_key, no_input };

// How the port watches the keyboard while it waits: `fd` becomes readable
// when a key comes; `check` looks (without blocking, without taking the key
// from the console) at what is there.
struct KeyWatch {
    int fd = -1;
    KeyState (*check)(void* context) = nullptr;
    void* context = nullptr;
};

class LinuxPort : public Port {
public:
    // Makes the port ready for use. "" or one line naming the port and the
    // reason it cannot be used.
    virtual std::string open() = 0;
    // Gives the port up. Harmless when repeated; safe in a signal handler.
    virtual void release() = 0;
    // How to watch the keyboard while the port waits for a peer (the
    // virtual cable's ports); a port that waits for no peer has no use for it.
    virtual void watch_keys(const KeyWatch&) {}
    // The port's own frame-level link, for a port that runs the line
    // handshake itself (the bridge board); null for one whose registers
    // the link drives.
    virtual Link* own_link() { return nullptr; }
    // Where the cable's lines are on this port, for the line test's report.
    virtual LineNames line_names() const { return {}; }
};

// The backend for `choice`, not yet opened.
std::unique_ptr<LinuxPort> make_port(const PortChoice& choice);

}  // namespace tov::host
