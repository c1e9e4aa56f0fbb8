// Fitting the current directory into a report frame.
#pragma once

#include <cstddef>

#include "link/frame.h"

namespace tov {

// The fixed bytes of each report, without the directory.
inline constexpr std::size_t VERSION_FIXED = 109;  // with "не " and "Hobeta", the longest pieces
inline constexpr std::size_t STATUS_FIXED = 18;
inline constexpr std::size_t VERSION_DIR_ROOM = MAX_PAYLOAD - VERSION_FIXED;  // 152
inline constexpr std::size_t STATUS_DIR_ROOM = MAX_PAYLOAD - STATUS_FIXED;    // 243

}  // namespace tov
