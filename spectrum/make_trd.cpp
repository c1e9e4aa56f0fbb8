// Writes the boot disk of the Spectrum's link program: an 80-track .trd
// with a BASIC "boot", which TR-DOS runs when the disk starts, and the
// program as the code file "tovzx". Usage: make_trd PROGRAM.bin OUT.trd
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/pure/hobeta.h"
#include "host/pure/trdos_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tov::host;

constexpr std::uint16_t ORIGIN = 0x6000;

// A number in a BASIC line: its digits, then 0x0E and the five-byte integer form.
void number(Bytes& line, unsigned value) {
    for (char c : std::to_string(value)) line.push_back(static_cast<std::uint8_t>(c));
    line.insert(line.end(), {0x0E, 0x00, 0x00, static_cast<std::uint8_t>(value & 0xFF),
                             static_cast<std::uint8_t>(value >> 8), 0x00});
}

void text(Bytes& line, const std::string& s) { line.insert(line.end(), s.begin(), s.end()); }

// 10 CLEAR 24575: RANDOMIZE USR 15619: REM: LOAD "tovzx" CODE: RANDOMIZE USR 24576
Bytes boot_program() {
    constexpr std::uint8_t CLEAR = 0xFD, RANDOMIZE = 0xF9, USR = 0xC0, REM = 0xEA, LOAD = 0xEF, CODE = 0xAF;
    Bytes body;
    body.push_back(CLEAR);
    number(body, ORIGIN - 1);
    body.insert(body.end(), {':', RANDOMIZE, USR});
    number(body, 15619);  // TR-DOS's command entry: the REM that follows holds the command
    body.insert(body.end(), {':', REM, ':', LOAD});
    text(body, "\"tovzx\"");
    body.insert(body.end(), {CODE, ':', RANDOMIZE, USR});
    number(body, ORIGIN);
    body.push_back(0x0D);
    Bytes line = {0x00, 10, static_cast<std::uint8_t>(body.size() & 0xFF), static_cast<std::uint8_t>(body.size() >> 8)};
    line.insert(line.end(), body.begin(), body.end());
    return line;
}

// A Hobeta image: the header, then the data in whole sectors.
Bytes hobeta(const std::string& name, char type, std::uint16_t start, std::uint16_t length, const Bytes& data) {
    std::size_t sectors = (data.size() + TRDOS_SECTOR_SIZE - 1) / TRDOS_SECTOR_SIZE;
    Bytes image(HOBETA_HEADER_SIZE + sectors * TRDOS_SECTOR_SIZE, 0);
    std::uint8_t name8[HOBETA_NAME_SIZE];
    for (std::size_t i = 0; i < HOBETA_NAME_SIZE; ++i) name8[i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : ' ';
    put_hobeta_header(name8, static_cast<std::uint8_t>(type), start, length, static_cast<std::uint8_t>(sectors), image.data());
    std::copy(data.begin(), data.end(), image.begin() + HOBETA_HEADER_SIZE);
    return image;
}

bool add(Bytes& disk, const Bytes& image) {
    TrdosDisk catalogue;
    std::string problem = read_image(ImageFormat::trd, disk.data(), disk.size(), catalogue);
    std::size_t index = 0;
    if (problem.empty()) problem = add_file(disk, catalogue, image.data(), image.size(), index);
    if (!problem.empty()) std::fprintf(stderr, "make_trd: %s\n", problem.c_str());
    return problem.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_trd PROGRAM.bin OUT.trd\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    Bytes program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || program.empty() || program.size() > 0xFFFF - ORIGIN) {
        std::fprintf(stderr, "make_trd: %s: cannot be read, or no program\n", argv[1]);
        return 1;
    }
    Bytes disk = empty_image(ImageFormat::trd, "TOVZX");
    // A BASIC file: start = program and variables, length = program; after
    // it the autostart mark 0x80 0xAA and the line to start from.
    Bytes basic = boot_program();
    const auto basic_length = static_cast<std::uint16_t>(basic.size());
    basic.insert(basic.end(), {0x80, 0xAA, 10, 0});
    if (!add(disk, hobeta("boot", 'B', basic_length, basic_length, basic))) return 1;
    if (!add(disk, hobeta("tovzx", 'C', ORIGIN, static_cast<std::uint16_t>(program.size()), program))) return 1;
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_trd: %s: cannot be written\n", argv[2]);
        return 1;
    }
    return 0;
}
