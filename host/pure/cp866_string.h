// CP866 and UTF-8 conversions of whole strings, for the Linux side of the
// file services, which keeps names in UTF-8 on disk and hands them to the
// core in CP866.
#pragma once

#include <string>
#include <string_view>

#include "host/pure/cp866.h"

namespace tov::host {

inline std::string to_utf8(std::string_view cp866) {
    // Each CP866 byte takes at most three bytes of UTF-8.
    std::string out(cp866.size() * 3 + 1, '\0');
    out.resize(cp866_to_utf8(cp866.data(), cp866.size(), out.data(), out.size()));
    return out;
}

// A character that CP866 lacks becomes '_'.
inline std::string to_cp866(std::string_view utf8) {
    std::string out(utf8.size() + 1, '\0');
    out.resize(utf8_to_cp866(utf8.data(), utf8.size(), out.data(), out.size()));
    return out;
}

}  // namespace tov::host
