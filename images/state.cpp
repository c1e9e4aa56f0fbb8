#include "images/state.h"

#include "images/image.h"
#include "images/settings.h"
#include "link/state.h"

namespace tov {

void reset_images_state() {
    reset_link_state();  // the protocol keeps no globals of its own
    transfer_buffer.fill(0);
    HOBETA = 1;
    ERASE = 0;
}

}  // namespace tov
