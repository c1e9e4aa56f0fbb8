/*
 * Builds a disk image or a directory drive for one mapping and, when that is read-only, wraps it
 * last. Every failure returns its line before `drive` is touched, so the caller's pointer changes
 * only on success.
 */
#include "host/drives/make_drive.h"

#include <unistd.h>

#include "host/drives/image_drive.h"
#include "host/drives/read_only_drive.h"

namespace tov::host {

std::string make_drive(const DriveMapping& mapping, DirectoryRules& rules, std::unique_ptr<Drive>& drive,
                       FileSteps& steps, NoteLog& notes) {
    const std::string option = "--drive=" + mapping.value;
    if (mapping.image) {
        // A read-only drive makes no image either.
        if (mapping.read_only && ::access(mapping.dir.c_str(), F_OK) != 0) return option + ": no such image";
        auto image = std::make_unique<ImageDrive>(steps, notes);
        std::string error = image->open(mapping.dir);
        if (!error.empty()) return option + ": " + error;
        drive = std::move(image);
    } else {
        std::string root = canonical_path(mapping.dir);
        if (root.empty()) return option + ": no directory";
        drive = std::make_unique<DirectoryDrive>(root, rules, steps, notes);
    }
    // The wrapper takes ownership of the drive just made and prints `option` in each refusal.
    if (mapping.read_only) drive = std::make_unique<ReadOnlyDrive>(std::move(drive), mapping.letter, option);
    return "";
}

}  // namespace tov::host
