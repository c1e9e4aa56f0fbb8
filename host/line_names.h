// Where a port has the cable's four lines, in the words its user wires by:
// "pin 2" on a parallel connector, "GPIO line 17" on a GPIO chip, "pin D6"
// on the bridge board. Each port says its own (LinuxPort::line_names()),
// and the line test names the lines so in its report.
#pragma once

#include <string>

namespace tov::host {

// Empty strings where a port has no pins of its own (the virtual cable).
struct LineNames {
    std::string pc_data, pc_clock, peer_data, peer_clock;
};

// The 25-pin parallel connector's pins, for the ports on a PC's parallel port.
inline LineNames parallel_connector_lines() { return {"pin 2", "pin 3", "pin 15", "pin 12"}; }

}  // namespace tov::host
