// A loopback plug on the virtual cable: what `tov --line-test` meets when
// the Spectrum's end of the cable is a plug that joins each PC output to an
// input. The status lines are a function of the PC's data lines alone, so
// every answer holds until tov writes another value: its lease has no end.
#pragma once

#include <cstdint>
#include <string>

#include "sim/leasing_port.h"

namespace tov::sim {

// How the plug is wired.
enum class PlugWiring : std::uint8_t {
    good,        // PC data to peer data, PC clock to peer clock
    crossed,     // PC data to peer clock, PC clock to peer data
    stuck_high,  // both inputs high, as on a port with nothing plugged in
    stuck_low,   // both inputs at ground, as with a broken ground or shorted lines
};

// The wiring a name gives ("good", "crossed", "stuck-high", "stuck-low").
// False for another name.
bool parse_plug_wiring(const std::string& name, PlugWiring& wiring);
// The names, for a usage message.
inline constexpr const char* PLUG_WIRINGS = "good, crossed, stuck-high or stuck-low";

class LoopbackPlug : public LeasingPort {
public:
    explicit LoopbackPlug(PlugWiring wiring) : wiring_(wiring) {}
    void write_data(std::uint8_t value) override { data_ = value; }
    void write_control(std::uint8_t) override {}
    std::uint8_t read_status() override;
    std::uint32_t lease() const override;
    void pass(std::uint32_t, std::uint32_t) override {}

private:
    PlugWiring wiring_;
    std::uint8_t data_ = 0;
};

}  // namespace tov::sim
