/*
 * Turns the recorded events into plain value lists and a readable line of text. Each function
 * walks the kept events in order and builds a new result, leaving the trace as it was; events
 * dropped beyond the capacity do not show up.
 */
#include "sim/trace.h"

#include <cstdio>

namespace tov::sim {

std::vector<std::uint16_t> Trace::values(Kind kind) const {
    std::vector<std::uint16_t> out;
    for (const Event& e : events_) {
        if (e.kind == kind) out.push_back(e.value);
    }
    return out;
}

std::vector<std::uint8_t> Trace::data_writes() const {
    std::vector<std::uint8_t> out;
    for (const Event& e : events_) {
        if (e.kind == Kind::data) out.push_back(static_cast<std::uint8_t>(e.value));
    }
    return out;
}

std::vector<std::uint8_t> Trace::control_writes() const {
    std::vector<std::uint8_t> out;
    for (const Event& e : events_) {
        if (e.kind == Kind::control) out.push_back(static_cast<std::uint8_t>(e.value));
    }
    return out;
}

std::string Trace::text(std::size_t first, std::size_t count) const {
    std::string out;
    // Subtracting first, rather than adding count to it, keeps the default SIZE_MAX from
    // overflowing. A first past the end gives an empty string.
    for (std::size_t i = first; i < events_.size() && i - first < count; ++i) {
        const Event& e = events_[i];
        // The longest item, such as delay65535, takes 11 bytes with its terminator.
        char item[16];
        switch (e.kind) {
            case Kind::data: std::snprintf(item, sizeof item, "D%02X", e.value); break;
            case Kind::control: std::snprintf(item, sizeof item, "C%02X", e.value); break;
            case Kind::delay: std::snprintf(item, sizeof item, "delay%u", e.value); break;
            case Kind::pause: std::snprintf(item, sizeof item, "pause%u", e.value); break;
        }
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

}  // namespace tov::sim
