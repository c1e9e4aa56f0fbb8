// The file images' globals as a whole, for runs of the core one after
// another in one process.
#pragma once

namespace tov {

// Puts the globals of the layers below back as at program start (the
// protocol has none of its own), and those of the file images: the transfer
// buffer and the settings.
void reset_images_state();

}  // namespace tov
