#include "host/process/no_shell.h"

#include <string>

#include "host/base/end.h"
#include "host/pure/cp866_string.h"

namespace tov::host {

int NoShell::run(const char* command_line) {
    write_stderr("tov: the command '" + to_utf8(command_line) +
                 "' is refused: tov runs no commands (--no-shell)\n");
    return -1;
}

}  // namespace tov::host
