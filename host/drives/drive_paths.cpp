#include "host/drives/drive_paths.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "host/pure/path_names.h"
#include "host/pure/trdos_image.h"

namespace tov::host {

std::string resolve_drive_path(DriveMapping& mapping) {
    const std::string dir = mapping.dir;
    const std::string option = "--drive=" + mapping.value + ": ";
    struct stat info {};
    bool is_dir = ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    ImageFormat format{};
    char resolved[PATH_MAX];
    if (!is_dir && image_format_of(dir, format)) {
        // An image, which tov creates when it is missing: its directory must be there.
        const std::string parent = parent_of(dir);
        if (::realpath(parent.c_str(), resolved) == nullptr) return option + parent + " is no directory";
        mapping.dir = (std::string(resolved) == "/" ? "" : std::string(resolved)) + "/" + base_name(dir);
        mapping.image = true;
        // A symbolic link to an image stands for the image it names.
        if (::realpath(mapping.dir.c_str(), resolved) != nullptr) mapping.dir = resolved;
        return "";
    }
    if (!is_dir) return option + dir + " is no directory";
    if (::realpath(dir.c_str(), resolved) == nullptr) return option + dir + " cannot be resolved";
    mapping.dir = resolved;
    mapping.image = false;
    return "";
}

}  // namespace tov::host
