// The Spectrum's screen as a PNG picture: 256 x 192 pixels from the bitmap
// and the attributes (INK, PAPER, BRIGHT; FLASH is shown unflashed), in
// the standard layout at 0x4000 (6,144 bytes of bitmap, then 768 of
// attributes), with the 15 colours of the ULA.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tov::zx {

inline constexpr int SCREEN_WIDTH = 256;
inline constexpr int SCREEN_HEIGHT = 192;

// The colour of pixel (x, y) of `screen` (6,912 bytes), as 0xRRGGBB.
std::uint32_t screen_pixel(const std::uint8_t* screen, int x, int y);
// Writes the screen as an 8-bit RGB PNG. "" or why not.
std::string write_screen_png(const std::uint8_t* screen, const std::string& path);

}  // namespace tov::zx
