/*
 * Turns a Spectrum screen dump into RGB bytes and saves them through libpng's simplified API.
 * write_screen_png asks screen_pixel for each pixel, row by row, and opens the file only once the
 * picture is complete in memory. Failures come back as text that starts with the path.
 */
#include "zx/screen_png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tov::zx {

namespace {
constexpr std::uint32_t NORMAL = 0xD8;
constexpr std::uint32_t BRIGHT = 0xFF;
constexpr int ATTRIBUTES = 6144;

std::uint32_t colour(int index, bool bright) {
    // Index 0 is black at either level, so the 16 combinations give 15 colours.
    const std::uint32_t level = bright ? BRIGHT : NORMAL;
    // The ULA's colour number: bit 0 blue, bit 1 red, bit 2 green.
    return ((index & 2) ? level << 16 : 0) | ((index & 4) ? level << 8 : 0) | ((index & 1) ? level : 0);
}
}  // namespace

std::uint32_t screen_pixel(const std::uint8_t* screen, int x, int y) {
    // Bitmap address bits: y7 y6, y2 y1 y0, y5 y4 y3, x7..x3.
    const int row = ((y & 0xC0) << 5) | ((y & 0x07) << 8) | ((y & 0x38) << 2);
    // The leftmost pixel is the top bit of its byte. For (10, 100), row is 2048 + 1024 + 128 =
    // 3200, so bit 5 of byte 3201 is tested.
    const bool ink = (screen[row | (x >> 3)] >> (7 - (x & 7))) & 1;
    // One attribute covers 8 x 8 pixels: (10, 100) uses 6144 + 12 * 32 + 1 = 6529.
    const std::uint8_t attribute = screen[ATTRIBUTES + (y >> 3) * 32 + (x >> 3)];
    const bool bright = (attribute & 0x40) != 0;
    return colour(ink ? attribute & 7 : (attribute >> 3) & 7, bright);
}

std::string write_screen_png(const std::uint8_t* screen, const std::string& path) {
    std::vector<std::uint8_t> rgb(std::size_t{SCREEN_WIDTH} * SCREEN_HEIGHT * 3);
    for (int y = 0; y < SCREEN_HEIGHT; ++y)
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            const std::uint32_t c = screen_pixel(screen, x, y);
            std::uint8_t* p = &rgb[(std::size_t{static_cast<unsigned>(y)} * SCREEN_WIDTH + static_cast<unsigned>(x)) * 3];
            p[0] = static_cast<std::uint8_t>(c >> 16);
            p[1] = static_cast<std::uint8_t>(c >> 8);
            p[2] = static_cast<std::uint8_t>(c);
        }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return path + ": " + std::strerror(errno);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = SCREEN_WIDTH;
    image.height = SCREEN_HEIGHT;
    image.format = PNG_FORMAT_RGB;
    const bool ok = png_image_write_to_stdio(&image, file, 0, rgb.data(), 0, nullptr) != 0;
    const std::string reason = ok ? "" : path + ": cannot write the picture (" + std::string(image.message) + ")";
    png_image_free(&image);
    // Closing flushes the buffer and can fail by itself; an earlier libpng error takes precedence.
    if (std::fclose(file) != 0 && ok) return path + ": " + std::strerror(errno);
    return reason;
}

}  // namespace tov::zx
