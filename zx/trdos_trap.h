// TR-DOS and its drives for the emulated Spectrum: a call of TR-DOS's
// machine-code entry (0x3D13, the function in register C) is served from
// .trd image files, one for each drive that holds a disk, read and checked
// through the project's TR-DOS image code when the run begins and written
// back when it ends.
//
// The functions, as TR-DOS numbers them:
//   C = 0x01  select the drive in A (0-3, A to D)
//   C = 0x05  read B sectors from track D, sector E (0-15) on to HL
//   C = 0x06  write B sectors from HL to track D, sector E
// Sectors follow one another across tracks (sector 15 of a track, then
// sector 0 of the next); track D is the logical track (cylinder * 2 + side
// on a two-sided disk).
//
// How a call reports an error to a machine-code caller: the TR-DOS
// variable at 23823 (0x5D0F) holds 0 after a call that worked and the
// error's code after one that failed; A and the flags come back with
// nothing to go by (the model leaves junk in them, so that a caller that
// looks at the carry is caught), the other registers as they were. The
// codes here are the disk controller's status bits that stand for each
// failure: TRDOS_NOT_READY (no disk in the drive), TRDOS_WRITE_PROTECTED,
// TRDOS_NOT_FOUND (a sector that cannot be read, or one outside the disk),
// and TRDOS_BAD_FUNCTION for a function or drive this model does not know.
// Sectors before a failing one are done.
//
// The drive: 300 turns a minute (200 ms a turn), 16 sectors a track passing
// under the head in the image's order, each an equal sixteenth of the turn.
// A call first costs CALL_T_STATES (the motor and the controller), then the
// head steps STEP_T_STATES a cylinder and settles for SETTLE_T_STATES, then
// each sector is waited for until it comes round and read or written as it
// passes, so the sectors of one track that a call takes in order pass in
// one turn. With no disk in the drive a call fails after NOT_READY_T_STATES;
// an unreadable sector after READ_TRIES turns. A full disk is no call's
// failure: it is a disk image whose system sector counts no free sectors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zx/machine.h"

namespace tov::zx {

inline constexpr std::uint64_t TURN_T_STATES = 700'000;  // 200 ms at 3.5 MHz
inline constexpr std::uint64_t SECTOR_T_STATES = TURN_T_STATES / 16;
inline constexpr std::uint64_t CALL_T_STATES = 157'500;    // 45 ms
inline constexpr std::uint64_t STEP_T_STATES = 21'000;     // 6 ms a cylinder
inline constexpr std::uint64_t SETTLE_T_STATES = 52'500;   // 15 ms
inline constexpr std::uint64_t NOT_READY_T_STATES = 3'500'000;
inline constexpr std::uint64_t SELECT_T_STATES = 1'000;
inline constexpr unsigned READ_TRIES = 5;
inline constexpr std::uint16_t TRDOS_ERROR_VARIABLE = 0x5D0F;
inline constexpr int TRDOS_DRIVES = 4;
inline constexpr std::uint8_t TRDOS_SELECT = 0x01;
inline constexpr std::uint8_t TRDOS_READ = 0x05;
inline constexpr std::uint8_t TRDOS_WRITE = 0x06;
inline constexpr std::uint8_t TRDOS_NOT_READY = 0x80;
inline constexpr std::uint8_t TRDOS_WRITE_PROTECTED = 0x40;
inline constexpr std::uint8_t TRDOS_NOT_FOUND = 0x10;
inline constexpr std::uint8_t TRDOS_BAD_FUNCTION = 0x01;

class TrdosTrap : public Trap {
public:
    // Reads and checks the image of drive 0-3; a missing file becomes an
    // empty disk of 80 tracks on two sides. "" or why the image cannot serve.
    std::string open(const std::string& path, int drive = 0);
    // The disk in `drive` refuses every write.
    void protect(int drive) { drives_[drive & 3].protected_ = true; }
    // Sector `sector` (counted from the disk's start) of `drive` cannot be read.
    void spoil(int drive, std::uint32_t sector) { drives_[drive & 3].bad.push_back(sector); }
    // A drive that holds no image has no disk in it.
    std::uint64_t serve(Machine& machine) override;
    // Writes every changed image back. "" or why not.
    std::string save();

    const std::vector<std::uint8_t>& image(int drive = 0) const { return drives_[drive & 3].image; }
    std::uint64_t calls() const { return calls_; }
    // The T-states that the calls took, all told.
    std::uint64_t t_states() const { return t_states_; }

private:
    struct Drive {
        std::string path;
        std::vector<std::uint8_t> image;
        std::uint32_t disk_sectors = 0;
        std::uint32_t cylinder = 0;
        bool two_sided = true;
        bool changed = false;
        bool protected_ = false;
        std::vector<std::uint32_t> bad;
    };
    std::uint64_t transfer(Machine& machine, bool write, std::uint8_t& error);
    std::uint64_t seek(Drive& d, std::uint32_t track);
    std::string save(Drive& d);

    std::array<Drive, TRDOS_DRIVES> drives_{};
    int drive_ = 0;
    std::uint64_t calls_ = 0;
    std::uint64_t t_states_ = 0;
};

}  // namespace tov::zx
