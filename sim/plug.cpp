/*
 * Turns a wiring name into a PlugWiring and answers status reads from the byte last written to the
 * data register.
 */
#include "sim/plug.h"

#include <tovcable.h>

#include "sim/cable.h"

namespace tov::sim {

// The match is exact, case included; on false `wiring` keeps the value it had.
bool parse_plug_wiring(const std::string& name, PlugWiring& wiring) {
    struct Name {
        const char* name;
        PlugWiring wiring;
    };
    static constexpr Name NAMES[] = {
        {"good", PlugWiring::good},
        {"crossed", PlugWiring::crossed},
        {"stuck-high", PlugWiring::stuck_high},
        {"stuck-low", PlugWiring::stuck_low},
    };
    for (const Name& n : NAMES) {
        if (name == n.name) {
            wiring = n.wiring;
            return true;
        }
    }
    return false;
}

// The status is worked out afresh from data_ on each read. With crossed wiring and PC_DATA_BIT
// alone written, data is true and clock false, so only LINE_CLOCK is set.
std::uint8_t LoopbackPlug::read_status() {
    const bool data = (data_ & PC_DATA_BIT) != 0;
    const bool clock = (data_ & PC_CLOCK_BIT) != 0;
    auto lines = [](bool to_data, bool to_clock) {
        return static_cast<std::uint8_t>((to_data ? LINE_DATA : 0) | (to_clock ? LINE_CLOCK : 0));
    };
    switch (wiring_) {
        case PlugWiring::good:
            return lines(data, clock);
        case PlugWiring::crossed:
            return lines(clock, data);
        case PlugWiring::stuck_high:
            return LINE_ACK;
        case PlugWiring::stuck_low:
            break;
    }
    return 0;
}

std::uint32_t LoopbackPlug::lease() const { return TOVCABLE_FOREVER; }

}  // namespace tov::sim
