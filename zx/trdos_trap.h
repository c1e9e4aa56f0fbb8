// TR-DOS for the emulated Spectrum: a call of its machine-code entry
// (0x3D13, the function in register C) is served from a .trd image file,
// read and checked through the project's TR-DOS image code when the run
// begins and written back when it ends.
//
// The functions, as TR-DOS numbers them:
//   C = 0x01  select the drive in A (0 = A; only drive A has a disk)
//   C = 0x05  read B sectors from track D, sector E (0-15) on to HL
//   C = 0x06  write B sectors from HL to track D, sector E
// Sectors follow one another across tracks (sector 15 of a track, then
// sector 0 of the next). Each call returns as RET does, with every register
// but AF as it was: A = 0 and carry clear when it worked, carry set and A =
// the error when not (1: no such drive, 2: a sector outside the disk, 3: an
// unknown function); sectors before a bad one are done. A sector takes
// SECTOR_T_STATES, a drive change SELECT_T_STATES.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zx/machine.h"

namespace tov::zx {

// About one sector's pass under the head at 300 turns a minute, 16 sectors
// to a track: 12.5 ms, and a little for the controller.
inline constexpr std::uint64_t SECTOR_T_STATES = 50'000;
inline constexpr std::uint64_t SELECT_T_STATES = 1'000;
inline constexpr std::uint8_t TRDOS_SELECT = 0x01;
inline constexpr std::uint8_t TRDOS_READ = 0x05;
inline constexpr std::uint8_t TRDOS_WRITE = 0x06;
inline constexpr std::uint8_t TRDOS_NO_DRIVE = 1;
inline constexpr std::uint8_t TRDOS_BAD_SECTOR = 2;
inline constexpr std::uint8_t TRDOS_BAD_FUNCTION = 3;

class TrdosTrap : public Trap {
public:
    // Reads and checks the image; a missing file becomes an empty disk of
    // 80 tracks on two sides. "" or why the image cannot serve.
    std::string open(const std::string& path);
    // Without open(), every call fails with TRDOS_NO_DRIVE.
    std::uint64_t serve(Machine& machine) override;
    // Writes the image back when a call changed it. "" or why not.
    std::string save();

    const std::vector<std::uint8_t>& image() const { return image_; }
    std::uint64_t calls() const { return calls_; }
    // The T-states that the calls took, all told.
    std::uint64_t t_states() const { return t_states_; }

private:
    std::uint64_t transfer(Machine& machine, bool write, std::uint8_t& error);

    std::string path_;
    std::vector<std::uint8_t> image_;
    std::uint32_t disk_sectors_ = 0;
    bool changed_ = false;
    int drive_ = 0;
    std::uint64_t calls_ = 0;
    std::uint64_t t_states_ = 0;
};

}  // namespace tov::zx
