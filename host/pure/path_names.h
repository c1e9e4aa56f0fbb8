// The parts of a Linux path ('/'-separated), taken from the string alone;
// no file system is asked.
#pragma once

#include <string>
#include <string_view>

namespace tov::host {

// What follows the last '/': the whole path when it has none.
inline std::string base_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What precedes the last '/': "/" for a name in the root, "." for a bare name.
inline std::string parent_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace tov::host
