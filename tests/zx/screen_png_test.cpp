// The screen's picture, decoded again with libpng: the bitmap's layout in
// thirds, character rows and pixel lines, INK and PAPER, BRIGHT, FLASH shown
// unflashed.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <vector>

#include "support/temp_tree.h"
#include "zx/machine.h"
#include "zx/screen_png.h"

namespace tov::zx {
namespace {

std::uint32_t decoded(const std::vector<std::uint8_t>& rgb, int x, int y) {
    const std::uint8_t* p = &rgb[static_cast<std::size_t>((y * SCREEN_WIDTH + x) * 3)];
    return static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
}

TEST(ZxScreenPng, ThePictureShowsTheBitmapInItsAttributesColours) {
    std::array<std::uint8_t, SCREEN_BYTES> screen{};
    screen[0x0000] = 0x80;  // x 0, y 0
    screen[0x0120] = 0x80;  // x 0, y 9: pixel line 1 of character row 1
    screen[0x17FF] = 0x01;  // x 255, y 191
    screen[0x0800 | 0x0200 | 0xA0 | 5] = 0xFF;  // y 106 (third 1, row 5, line 2), x 40-47
    screen[6144 + 0] = 0x0A;           // ink 2 red, paper 1 blue
    screen[6144 + 32] = 0x38;          // ink black, paper white
    screen[6144 + 767] = 0xC6;         // FLASH, BRIGHT, ink 6 yellow, paper 0
    screen[6144 + 13 * 32 + 5] = 0x44;  // BRIGHT, ink 4 green
    test::TempTree tree("tov-zx-png");
    ASSERT_EQ(write_screen_png(screen.data(), tree.path("s.png")), "");

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, tree.path("s.png").c_str()), 0) << image.message;
    EXPECT_EQ(image.width, 256u);
    EXPECT_EQ(image.height, 192u);
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0) << image.message;

    struct {
        int x, y;
        std::uint32_t colour;
    } pixels[] = {
        {0, 0, 0xD80000},   {1, 0, 0x0000D8},   {7, 7, 0x0000D8},   {0, 8, 0xD8D8D8},   {0, 9, 0x000000},
        {1, 9, 0xD8D8D8},   {255, 191, 0xFFFF00}, {254, 191, 0x000000}, {40, 106, 0x00FF00}, {47, 106, 0x00FF00},
        {40, 105, 0x000000}, {40, 107, 0x000000}, {39, 106, 0x000000},
    };
    for (const auto& p : pixels) EXPECT_EQ(decoded(rgb, p.x, p.y), p.colour) << p.x << "," << p.y;
}

TEST(ZxScreenPng, AFileThatCannotBeWrittenIsSaid) {
    std::array<std::uint8_t, SCREEN_BYTES> screen{};
    const std::string e = write_screen_png(screen.data(), "/nonexistent-dir/s.png");
    EXPECT_EQ(e, "/nonexistent-dir/s.png: No such file or directory");
}

}  // namespace
}  // namespace tov::zx
