// The two settings. They start as hobeta on and erase off at every start and
// change only through the H and E commands.
#pragma once

namespace tov {

struct Settings {
    // On: a received file is stored as its whole Hobeta image; off: as its bare data.
    bool hobeta = true;
    // On: each file sent by the O command is deleted once the peer has it.
    bool erase = false;
};

}  // namespace tov
