// The version of tov and its companion programs: one number for all of them.
// The build reads it from here for the package, and the title in the banner
// carries it too.
#pragma once

namespace tov::host {

inline constexpr const char* TOV_VERSION = "1.12";

}  // namespace tov::host
