#include "zx/trdos_trap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/pure/trdos_image.h"

namespace tov::zx {

namespace {
constexpr std::uint64_t RET_T_STATES = 10;
constexpr std::uint8_t CARRY = 0x01;
}  // namespace

std::string TrdosTrap::open(const std::string& path) {
    path_ = path;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return path + ": cannot read the disk image";
    } else if (errno == ENOENT) {
        image_ = host::empty_image(host::ImageFormat::trd, "tov-zx");
        changed_ = true;
    } else {
        return path + ": " + std::strerror(errno);
    }
    host::TrdosDisk disk;
    if (std::string e = host::read_image(host::ImageFormat::trd, image_.data(), image_.size(), disk); !e.empty())
        return path + ": " + e;
    disk_sectors_ = disk.disk_sectors;
    return "";
}

std::uint64_t TrdosTrap::transfer(Machine& machine, bool write, std::uint8_t& error) {
    const std::uint16_t bc = machine.reg(Reg::bc), de = machine.reg(Reg::de);
    std::uint16_t address = machine.reg(Reg::hl);
    std::uint32_t sector = (de >> 8) * host::TRDOS_TRACK_SECTORS + (de & 0xFF);
    const std::uint32_t count = bc >> 8;
    if ((de & 0xFF) >= host::TRDOS_TRACK_SECTORS) {
        error = TRDOS_BAD_SECTOR;
        return 0;
    }
    std::uint32_t done = 0;
    for (; done < count; ++done, ++sector) {
        if (sector >= disk_sectors_) {
            error = TRDOS_BAD_SECTOR;
            break;
        }
        const std::size_t at = std::size_t{sector} * host::TRDOS_SECTOR_SIZE;
        // An image may leave off the disk's unused tail: it reads as zeros
        // and grows where a sector is written.
        if (write && image_.size() < at + host::TRDOS_SECTOR_SIZE) image_.resize(at + host::TRDOS_SECTOR_SIZE, 0);
        for (std::size_t i = 0; i < host::TRDOS_SECTOR_SIZE; ++i, ++address) {
            if (write) {
                image_[at + i] = machine.peek(address);
            } else {
                machine.poke(address, at + i < image_.size() ? image_[at + i] : std::uint8_t{0});
            }
        }
        if (write) changed_ = true;
    }
    return done * SECTOR_T_STATES;
}

std::uint64_t TrdosTrap::serve(Machine& machine) {
    ++calls_;
    std::uint8_t error = 0;
    std::uint64_t taken = 0;
    const auto function = static_cast<std::uint8_t>(machine.reg(Reg::bc) & 0xFF);
    const bool present = !path_.empty();
    if (function == TRDOS_SELECT) {
        drive_ = machine.reg(Reg::af) >> 8;
        taken = SELECT_T_STATES;
        if (drive_ != 0 || !present) error = TRDOS_NO_DRIVE;
    } else if (function == TRDOS_READ || function == TRDOS_WRITE) {
        if (drive_ != 0 || !present) {
            error = TRDOS_NO_DRIVE;
        } else {
            taken = transfer(machine, function == TRDOS_WRITE, error);
        }
    } else {
        error = TRDOS_BAD_FUNCTION;
    }
    const std::uint8_t flags = static_cast<std::uint8_t>((machine.reg(Reg::af) & 0xFE) | (error != 0 ? CARRY : 0));
    machine.set_reg(Reg::af, static_cast<std::uint16_t>(error << 8 | flags));
    // Back to the caller, as RET.
    const std::uint16_t sp = machine.reg(Reg::sp);
    const std::uint16_t back = static_cast<std::uint16_t>(machine.peek(sp) | machine.peek(static_cast<std::uint16_t>(sp + 1)) << 8);
    machine.set_reg(Reg::pc, back);
    machine.set_reg(Reg::sp, static_cast<std::uint16_t>(sp + 2));
    t_states_ += taken + RET_T_STATES;
    return taken + RET_T_STATES;
}

std::string TrdosTrap::save() {
    if (!changed_ || path_.empty()) return "";
    const std::string temporary = path_ + ".tov-zx-new";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
    // What is still buffered is written at the close, which may fail too:
    // only a wholly written image replaces the old one.
    out.close();
    if (!out) {
        std::remove(temporary.c_str());
        return temporary + ": cannot write the disk image";
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        std::remove(temporary.c_str());
        return path_ + ": " + std::strerror(error);
    }
    changed_ = false;
    return "";
}

}  // namespace tov::zx
