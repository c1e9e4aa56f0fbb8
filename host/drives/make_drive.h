// The drive backends on Linux, chosen with --drive: a directory or a TR-DOS
// disk image, either of them read-only with ":ro". The program asks this
// factory for each mapped drive as it asks make_port() for the port.
#pragma once

#include <memory>
#include <string>

#include "host/drives/directory_drive.h"
#include "host/drives/drive.h"
#include "host/drives/file_steps.h"
#include "host/pure/options.h"

namespace tov::host {

// The drive for `mapping` (as resolve_drive_path left it), opened and ready
// to mount; a directory drive joins `rules`, and the drive changes the disk
// through `steps` and says its notes in `notes` (all must outlive it).
// Returns "" with the drive in `drive`, or one line that names the mapping
// and why it cannot be had: "--drive=D=/srv/zx.trd: no such image".
std::string make_drive(const DriveMapping& mapping, DirectoryRules& rules, std::unique_ptr<Drive>& drive,
                       FileSteps& steps = linux_file_steps(), NoteLog& notes = no_notes());

}  // namespace tov::host
