// The command interpreter on Linux: /bin/sh -c, in the current directory of
// tov's current drive, with the terminal in its normal mode while it runs.
#pragma once

#include <functional>
#include <string>

#include "host/host.h"

namespace tov::host {

inline constexpr const char* SYSTEM_SHELL = "/bin/sh";

class LinuxShell : public Shell {
public:
    // `current_dir` gives the Linux directory in which commands run.
    explicit LinuxShell(std::function<std::string()> current_dir, std::string shell_path = SYSTEM_SHELL);

    // Converts the CP866 command line to UTF-8, runs it through `shell_path -c`
    // and waits for it to end. 0 when the shell was started, whatever the
    // command did; -1 when it could not be started.
    int run(const char* command_line) override;

private:
    std::function<std::string()> current_dir_;
    std::string shell_path_;
};

}  // namespace tov::host
