// Which calls a fault strikes, among calls counted from 1: the nth, and
// with `persistent` every later one as well. The failing file services of
// the tests and of the fuzz targets count their calls this way.
#pragma once

#include <cstdint>

namespace tov::sim {

struct NthCall {
    std::uint64_t nth = 0;
    bool persistent = false;

    // Whether the call counted as `count` fails.
    bool strikes(std::uint64_t count) const { return count == nth || (persistent && count > nth); }
};

}  // namespace tov::sim
