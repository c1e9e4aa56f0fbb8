// The program's session: the file images' session with the command
// interpreter and the S command's request to end. One object holds the
// whole state of a run; the program's start makes it and hands it to
// run_program, and every call of the core takes it or a layer's part of it.
#pragma once

#include "host/host.h"
#include "images/session.h"

namespace tov {

struct Session : ImagesSession {
    Session(Link& link_in, const host::Services& services)
        : ImagesSession(link_in, services.clock, services.console, services.files), shell(services.shell) {}

    host::Shell& shell;
    // Set by the S command: the program is to end now, with exit status 0.
    bool end_requested = false;
};

}  // namespace tov
