// The file images' globals as a whole, for runs of the core one after
// another in one process.
#pragma once

namespace tov {

// Puts the layers below back as at program start, clears the transfer
// buffer and sets the settings to HOBETA on, ERASE off.
void reset_images_state();

}  // namespace tov
