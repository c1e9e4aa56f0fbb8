#include "images/state.h"

#include "images/image.h"
#include "images/settings.h"
#include "protocol/state.h"

namespace tov {

void reset_images_state() {
    reset_protocol_state();
    transfer_buffer.fill(0);
    HOBETA = 1;
    ERASE = 0;
}

}  // namespace tov
