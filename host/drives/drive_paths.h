// Where the path of a --drive mapping leads on this machine: a directory,
// or a TR-DOS disk image (.trd or .scl) that tov creates when it is missing.
#pragma once

#include <string>

#include "host/pure/options.h"

namespace tov::host {

// Makes `mapping.dir` absolute, with no symbolic links, and tells whether
// it is an image. Returns "" or one line that tells the user what is wrong:
// "--drive=D=/no/such: /no/such is no directory".
std::string resolve_drive_path(DriveMapping& mapping);

}  // namespace tov::host
