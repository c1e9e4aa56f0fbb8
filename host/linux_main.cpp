#include "host/linux_main.h"

#include <cstdio>

namespace tov::host {

// Placeholder until the Linux services land: refuses to run.
int run_on_linux(int, char**, ProgramEntry, HelpEntry) {
    std::fputs("tov: the Linux host services are not built yet\n", stderr);
    return 1;
}

}  // namespace tov::host
