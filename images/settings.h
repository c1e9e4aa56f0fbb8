// The two settings, each 0 (off) or 1 (on). They start as HOBETA on and ERASE
// off at every start and change only through the H and E commands.
#pragma once

#include <cstdint>

namespace tov {

// On: a received file is stored as its whole Hobeta image; off: as its bare data.
extern std::int16_t HOBETA;
// On: each file sent by the O command is deleted once the peer has it.
extern std::int16_t ERASE;

}  // namespace tov
