/*
 * Defines the two settings with their start values, which reset_images_state() assigns again.
 */
#include "images/settings.h"

namespace tov {

std::int16_t HOBETA = 1;
std::int16_t ERASE = 0;

}  // namespace tov
