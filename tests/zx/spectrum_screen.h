// What the Spectrum's program showed: its screen, saved by tov-zx as a PNG,
// read back as text through the program's own font (spectrum/font.asm), so
// that a test can say what a person would have read there.
#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/pure/cp866.h"

namespace tov::zxtest {

// The glyphs of spectrum/font.asm, one "db" line each: ASCII 0x20-0x7F, then
// code page 866's Cyrillic letters 0x80-0xAF and 0xE0-0xF1. A shape that two
// characters share reads as the first (Latin A for Cyrillic А).
inline std::map<std::array<std::uint8_t, 8>, std::uint8_t> font_glyphs() {
    std::map<std::array<std::uint8_t, 8>, std::uint8_t> glyphs;
    std::ifstream in(TOV_SOURCE_DIR "/spectrum/font.asm");
    std::vector<std::uint8_t> codes;
    for (int c = 0x20; c < 0x80; ++c) codes.push_back(static_cast<std::uint8_t>(c));
    for (int c = 0x80; c < 0xB0; ++c) codes.push_back(static_cast<std::uint8_t>(c));
    for (int c = 0xE0; c < 0xF2; ++c) codes.push_back(static_cast<std::uint8_t>(c));
    std::size_t index = 0;
    for (std::string line; std::getline(in, line) && index < codes.size();) {
        const std::size_t db = line.find("db 0x");
        if (db == std::string::npos) continue;
        std::array<std::uint8_t, 8> rows{};
        std::istringstream values(line.substr(db + 3));
        for (auto& row : rows) {
            std::string value;
            std::getline(values, value, ',');
            row = static_cast<std::uint8_t>(std::stoul(value, nullptr, 16));
        }
        glyphs.emplace(rows, codes[index++]);
    }
    return glyphs;
}

// The 24 rows of the screen in the PNG at `path`, as UTF-8; a cell that
// holds no glyph of the font reads as '#'. Empty when the file cannot be read.
inline std::vector<std::string> screen_text(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0 || image.width != 256 || image.height != 192)
        return {};
    static const auto glyphs = font_glyphs();
    std::vector<std::string> rows;
    for (unsigned row = 0; row < 24; ++row) {
        std::string cp866;
        for (unsigned column = 0; column < 32; ++column) {
            std::array<std::uint8_t, 8> cell{};
            for (unsigned y = 0; y < 8; ++y) {
                for (unsigned x = 0; x < 8; ++x) {
                    const std::uint8_t* p = &rgb[((row * 8 + y) * 256 + column * 8 + x) * 3];
                    // The title row is white on blue; the rest is dark ink on light paper.
                    const bool bright = p[0] > 0x80 && p[1] > 0x80 && p[2] > 0x80;
                    const bool dark = p[0] < 0x40 && p[1] < 0x40 && p[2] < 0x40;
                    if (row == 0 ? bright : dark) cell[y] = static_cast<std::uint8_t>(cell[y] | 0x80u >> x);
                }
            }
            auto found = glyphs.find(cell);
            cp866 += static_cast<char>(found == glyphs.end() ? '#' : found->second);
        }
        while (!cp866.empty() && cp866.back() == ' ') cp866.pop_back();
        std::string utf8(cp866.size() * 3 + 1, '\0');
        utf8.resize(host::cp866_to_utf8(cp866.data(), cp866.size(), utf8.data(), utf8.size()));
        rows.push_back(utf8);
    }
    return rows;
}

inline std::string joined(const std::vector<std::string>& rows) {
    std::string all;
    for (const std::string& r : rows) all += r + "\n";
    return all;
}

}  // namespace tov::zxtest
