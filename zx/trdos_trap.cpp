/*
 * Carries out disk calls on images held in memory and works out how long a real drive would have
 * taken. open fills a drive's image and geometry, serve decodes the registers and hands reads and
 * writes to transfer, and save puts changed images back on disk. The selected drive, and each
 * drive's head position, last from one call to the next, so a call's cost depends on those before
 * it.
 */
#include "zx/trdos_trap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/pure/trdos_image.h"

namespace tov::zx {

namespace {
constexpr std::uint64_t RET_T_STATES = 10;
// What a caller finds in A and the flags: nothing it may go by.
constexpr std::uint16_t JUNK_AF = 0xA5C3;
constexpr std::size_t DISK_TYPE_AT = 8 * 256 + 0xE3;
constexpr std::uint8_t ONE_SIDED_80 = 0x18, ONE_SIDED_40 = 0x19;

// The T-states from `now` until sector `sector` of a track begins to pass
// under the head.
std::uint64_t until_sector(std::uint64_t now, std::uint32_t sector) {
    // With sector 3 starting at 131,250, a position of 100,000 waits 31,250, while 200,000 has
    // missed it and waits 631,250, into the next turn.
    const std::uint64_t at = now % TURN_T_STATES, start = sector * SECTOR_T_STATES;
    return at <= start ? start - at : TURN_T_STATES - at + start;
}
}  // namespace

std::string TrdosTrap::open(const std::string& path, int drive) {
    Drive& d = drives_[drive & 3];
    d.path = path;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        d.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return path + ": cannot read the disk image";
    } else if (errno == ENOENT) {
        d.image = host::empty_image(host::ImageFormat::trd, "tov-zx");
        // Marked as changed so that save creates the file even if no sector is ever written.
        d.changed = true;
    } else {
        return path + ": " + std::strerror(errno);
    }
    host::TrdosDisk disk;
    if (std::string e = host::read_image(host::ImageFormat::trd, d.image.data(), d.image.size(), disk); !e.empty())
        return path + ": " + e;
    d.disk_sectors = disk.disk_sectors;
    const std::uint8_t type = d.image[DISK_TYPE_AT];
    d.two_sided = type != ONE_SIDED_80 && type != ONE_SIDED_40;
    return "";
}

// Moves the head and returns the cost. On a two-sided disk tracks 4 and 5 share cylinder 2, so
// passing between them is free; going from cylinder 0 to track 5 costs 2 * 21,000 + 52,500 =
// 94,500.
std::uint64_t TrdosTrap::seek(Drive& d, std::uint32_t track) {
    const std::uint32_t cylinder = d.two_sided ? track / 2 : track;
    if (cylinder == d.cylinder) return 0;
    const std::uint32_t steps = cylinder > d.cylinder ? cylinder - d.cylinder : d.cylinder - cylinder;
    d.cylinder = cylinder;
    return steps * STEP_T_STATES + SETTLE_T_STATES;
}

std::uint64_t TrdosTrap::transfer(Machine& machine, bool write, std::uint8_t& error) {
    Drive& d = drives_[drive_];
    const std::uint16_t bc = machine.reg(Reg::bc), de = machine.reg(Reg::de);
    std::uint16_t address = machine.reg(Reg::hl);
    std::uint32_t sector = (de >> 8) * host::TRDOS_TRACK_SECTORS + (de & 0xFF);
    const std::uint32_t count = bc >> 8;
    std::uint64_t taken = CALL_T_STATES;
    if (d.image.empty()) {
        error = TRDOS_NOT_READY;
        return NOT_READY_T_STATES;
    }
    // Checked before the loop, since E = 16 would otherwise run on silently into sector 0 of the
    // next track.
    if ((de & 0xFF) >= host::TRDOS_TRACK_SECTORS) {
        error = TRDOS_NOT_FOUND;
        return taken + READ_TRIES * TURN_T_STATES;
    }
    if (write && d.protected_) {
        error = TRDOS_WRITE_PROTECTED;
        return taken;
    }
    for (std::uint32_t done = 0; done < count; ++done, ++sector) {
        taken += seek(d, sector / host::TRDOS_TRACK_SECTORS);
        // A spoiled sector stops reads only; a write to it goes through, but it stays unreadable
        // afterwards.
        const bool bad = std::find(d.bad.begin(), d.bad.end(), sector) != d.bad.end();
        if (sector >= d.disk_sectors || (bad && !write)) {
            error = TRDOS_NOT_FOUND;
            return taken + READ_TRIES * TURN_T_STATES;
        }
        // The time already taken is added to the clock to find where the disk has turned to. After
        // one sector the next is just arriving and waits 0, but a step of one cylinder (73,500)
        // after sector 15 makes sector 0 wait 626,500.
        taken += until_sector(machine.t_states() + taken, sector % host::TRDOS_TRACK_SECTORS) + SECTOR_T_STATES;
        const std::size_t at = std::size_t{sector} * host::TRDOS_SECTOR_SIZE;
        // An image may leave off the disk's unused tail: it reads as zeros
        // and grows where a sector is written.
        if (write && d.image.size() < at + host::TRDOS_SECTOR_SIZE) d.image.resize(at + host::TRDOS_SECTOR_SIZE, 0);
        // The address is 16 bits wide, so a transfer past 0xFFFF carries on at 0.
        for (std::size_t i = 0; i < host::TRDOS_SECTOR_SIZE; ++i, ++address) {
            if (write) {
                d.image[at + i] = machine.peek(address);
            } else {
                machine.poke(address, at + i < d.image.size() ? d.image[at + i] : std::uint8_t{0});
            }
        }
        if (write) d.changed = true;
    }
    return taken;
}

std::uint64_t TrdosTrap::serve(Machine& machine) {
    ++calls_;
    std::uint8_t error = 0;
    std::uint64_t taken = 0;
    const auto function = static_cast<std::uint8_t>(machine.reg(Reg::bc) & 0xFF);
    if (function == TRDOS_SELECT) {
        const int drive = machine.reg(Reg::af) >> 8;
        taken = SELECT_T_STATES;
        if (drive < TRDOS_DRIVES) {
            drive_ = drive;
        } else {
            // The drive selected earlier stays selected.
            error = TRDOS_BAD_FUNCTION;
        }
    } else if (function == TRDOS_READ || function == TRDOS_WRITE) {
        taken = transfer(machine, function == TRDOS_WRITE, error);
    } else {
        error = TRDOS_BAD_FUNCTION;
    }
    // Stored after the transfer, so the code stands even if the sectors read covered this address.
    machine.poke(TRDOS_ERROR_VARIABLE, error);
    machine.set_reg(Reg::af, JUNK_AF);
    // Back to the caller, as RET.
    const std::uint16_t sp = machine.reg(Reg::sp);
    // The low byte lies at SP and the high byte above it: 0x34 then 0x12 gives 0x1234.
    const std::uint16_t back = static_cast<std::uint16_t>(machine.peek(sp) | machine.peek(static_cast<std::uint16_t>(sp + 1)) << 8);
    machine.set_reg(Reg::pc, back);
    machine.set_reg(Reg::sp, static_cast<std::uint16_t>(sp + 2));
    t_states_ += taken + RET_T_STATES;
    return taken + RET_T_STATES;
}

// Stops at the first failure; drives not yet reached keep their changed mark, so a later call can
// still write them.
std::string TrdosTrap::save() {
    for (Drive& d : drives_)
        if (std::string e = save(d); !e.empty()) return e;
    return "";
}

std::string TrdosTrap::save(Drive& d) {
    if (!d.changed || d.path.empty()) return "";
    const std::string temporary = d.path + ".tov-zx-new";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(d.image.data()), static_cast<std::streamsize>(d.image.size()));
    // What is still buffered is written at the close, which may fail too:
    // only a wholly written image replaces the old one.
    out.close();
    if (!out) {
        std::remove(temporary.c_str());
        return temporary + ": cannot write the disk image";
    }
    if (std::rename(temporary.c_str(), d.path.c_str()) != 0) {
        // Kept first, because remove may overwrite errno.
        const int error = errno;
        std::remove(temporary.c_str());
        return d.path + ": " + std::strerror(error);
    }
    // Cleared only once the rename has worked, so a failed save can be tried again.
    d.changed = false;
    return "";
}

}  // namespace tov::zx
