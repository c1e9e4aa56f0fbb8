/*
 * Runs the cable over four GPIO lines with the kernel's character device. Opening goes through the
 * chip's descriptor: the lines' offsets are settled first, then each line is looked at, then one
 * request takes all four and leaves its descriptor in line_fd_. From then on every write and read
 * is one ioctl on line_fd_, until release drives the outputs low and closes it. Bit i of a
 * request's values is entry i of offsets_, so all steps keep the order of lines_. Each opening
 * step returns an empty string or the reason it stopped, and the first reason ends the opening.
 */
#include "host/ports/gpio_port.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "host/base/eintr.h"
#include "host/base/end.h"

#ifndef GPIO_V2_GET_LINE_IOCTL
#error "<linux/gpio.h> lacks the GPIO character device's v2 interface: linux-libc-dev 5.10 or later is needed"
#endif

namespace tov::host {

namespace {
// Lines looked at when a line is named rather than numbered; chips have far
// fewer.
constexpr std::uint32_t LINE_SCAN_LIMIT = 4096;
// Room for one group entry, its member list included; a larger entry makes getgrgid_r fail, and
// group_of then answers with an empty name.
constexpr std::size_t GROUP_BUFFER = 1024;
constexpr const char* CONSUMER = "tov";

// Holds no state, so a single object can serve every port.
class KernelGpio : public GpioCalls {
public:
    int open(const char* path, int& fd) override {
        // Close-on-exec keeps the chip's descriptor out of programs that tov starts.
        fd = ::open(path, O_RDWR | O_CLOEXEC);
        return fd >= 0 ? 0 : errno;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
    }
    void close(int fd) override { ::close(fd); }
    std::string group_of(const char* path) override {
        struct stat info {};
        if (::stat(path, &info) != 0) return "";
        group entry{};
        group* found = nullptr;
        std::array<char, GROUP_BUFFER> buffer{};
        if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return "";
        // The name points into the local buffer, so it has to be copied into the returned string
        // here.
        return found->gr_name;
    }
};

// A name field of the kernel's structures, which need not end in a NUL.
std::string field(const char* text, std::size_t capacity) { return std::string(text, ::strnlen(text, capacity)); }

// An empty group means the owner could not be told; like the group root, it gives no group worth
// joining, so the advice turns to a udev rule instead.
std::string permission_advice(const std::string& group) {
    if (group.empty() || group == "root")
        return "only root may use it: give a group read-write access to it with a udev rule, or run tov as root";
    return "join the group " + group + " that owns it: sudo adduser $USER " + group + ", then log in again";
}

// What a refused request means depends on when it comes: for the chip information the file is no
// GPIO chip, but once that has been read, a refused v2 request means that the kernel lacks v2.
bool no_such_request(int error) { return error == ENOTTY || error == EINVAL; }

constexpr const char* NO_V2 =
    "the kernel lacks the GPIO character device interface v2 (uAPI v2, Linux 5.10 or later: update the kernel)";

// Says who holds line `offset` (`name`: " (GPIO17)", or empty).
std::string held_text(std::uint32_t offset, const std::string& name, const gpio_v2_line_info& info) {
    // A line in use may carry an empty consumer label; the text then says so instead of printing
    // empty quotes.
    std::string consumer = field(info.consumer, sizeof info.consumer);
    std::string holder = consumer.empty() ? "another program, which gives no name" : "\"" + consumer + "\"";
    return "line " + std::to_string(offset) + name + " is held by " + holder +
           " (end that program, or choose other lines with --gpio-lines)";
}
}  // namespace

// Built on the first call and kept until the program ends, so a port may hold the reference for
// its whole life.
GpioCalls& kernel_gpio() {
    static KernelGpio calls;
    return calls;
}

// Only stores the choices; no line is touched before open(). The port keeps `calls` by reference,
// so that object must outlive it, the destructor's release included.
GpioPort::GpioPort(GpioCalls& calls, std::string chip, GpioLineChoices lines, std::string name)
    : calls_(calls), chip_(std::move(chip)), lines_(std::move(lines)), name_(std::move(name)) {}

GpioPort::~GpioPort() { release(); }

// Every ioctl of the port passes through here, so a signal that interrupts one leads to a retry
// and not to an error.
int GpioPort::call(int fd, unsigned long request, void* arg) {
    return retry_interrupted_error([&] { return calls_.ioctl(fd, request, arg); });
}

std::string GpioPort::open() {
    const std::string line = "port " + name_ + ": ";
    int chip_fd = -1;
    const int error = retry_interrupted_error([&] { return calls_.open(chip_.c_str(), chip_fd); });
    if (error == ENOENT)
        return line + "no GPIO chip " + chip_ + " (gpioinfo lists the chips; choose one with --port=gpio:gpiochipN)";
    if (error == EACCES || error == EPERM)
        return line + "no permission to use " + chip_ + " (" + permission_advice(calls_.group_of(chip_.c_str())) + ")";
    if (error != 0) return line + chip_ + ": " + std::strerror(error);

    // The refusal is kept in a variable so that the chip's descriptor is closed on success and
    // failure alike.
    std::string refusal = claim(chip_fd);
    // The line request lives on without the chip's descriptor.
    calls_.close(chip_fd);
    return refusal.empty() ? "" : line + refusal;
}

// Finds the four lines on the open chip, checks them and requests them.
std::string GpioPort::claim(int chip_fd) {
    gpiochip_info chip{};
    int error = call(chip_fd, GPIO_GET_CHIPINFO_IOCTL, &chip);
    if (no_such_request(error)) return chip_ + " is no GPIO chip (gpioinfo lists the chips)";
    if (error != 0) return "reading the chip's information failed: " + std::string(std::strerror(error));
    const std::string chip_name = field(chip.name, sizeof chip.name);
    // The order matters: find_lines proves the offsets to be in range, so an EINVAL in
    // check_lines_free is not an offset the chip lacks and can be read as a missing v2 interface.
    std::string refused = find_lines(chip_fd, chip.lines, chip_name);
    ChipNames names{};
    if (refused.empty()) refused = check_lines_free(chip_fd, names);
    if (refused.empty()) refused = request_lines(chip_fd, names);
    return refused;
}

std::string GpioPort::find_lines(int chip_fd, std::uint32_t chip_lines, const std::string& chip_name) {
    // Named lines: the first line of the chip with that name.
    std::array<bool, GPIO_CABLE_LINES> found{};
    for (std::size_t i = 0; i < GPIO_CABLE_LINES; ++i) {
        // A numbered line counts as found from the start. With four numbered lines the scan below
        // stops before its first ioctl.
        found[i] = !lines_[i].by_name;
        if (!lines_[i].by_name) offsets_[i] = lines_[i].offset;
    }
    std::uint32_t scan_end = chip_lines < LINE_SCAN_LIMIT ? chip_lines : LINE_SCAN_LIMIT;
    for (std::uint32_t offset = 0; offset < scan_end; ++offset) {
        bool all_found = true;
        for (bool f : found) all_found = all_found && f;
        if (all_found) break;
        gpio_v2_line_info info{};
        info.offset = offset;
        int error = call(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info);
        if (no_such_request(error)) return NO_V2;
        if (error != 0) return "reading line " + std::to_string(offset) + " failed: " + std::strerror(error);
        const std::string name = field(info.name, sizeof info.name);
        for (std::size_t i = 0; i < GPIO_CABLE_LINES; ++i) {
            // There is no break after a match: if two choices give the same name, both get this
            // offset, and the comparison at the end reports them as one line given twice.
            if (found[i] || name != lines_[i].text) continue;
            offsets_[i] = offset;
            found[i] = true;
        }
    }
    for (std::size_t i = 0; i < GPIO_CABLE_LINES; ++i) {
        if (!found[i])
            return "no line is named " + lines_[i].text + " on " + chip_name + " (gpioinfo " + chip_name +
                   " lists the lines; choose others with --gpio-lines)";
        // Only a numbered line can fail here, since the scan stays below chip_lines. A chip with
        // 54 lines takes 0 to 53 and refuses 54; a chip with none gets its own wording, because
        // chip_lines - 1 would wrap around.
        if (offsets_[i] >= chip_lines) {
            std::string range = chip_lines == 0 ? "has no lines"
                                                : "has " + std::to_string(chip_lines) + " lines, 0 to " +
                                                      std::to_string(chip_lines - 1);
            return "line " + std::to_string(offsets_[i]) + " is out of range: " + chip_name + " " + range +
                   " (gpioinfo " + chip_name + " lists them; choose others with --gpio-lines)";
        }
        // Compares offsets and not texts, so a line given once by number and once by name is
        // caught too.
        for (std::size_t j = 0; j < i; ++j) {
            if (offsets_[j] == offsets_[i])
                return "the four lines must differ, but line " + std::to_string(offsets_[i]) + " is given twice (as " +
                       lines_[j].text + " and " + lines_[i].text + "; choose others with --gpio-lines)";
        }
    }
    return "";
}

std::string GpioPort::check_lines_free(int chip_fd, ChipNames& names) {
    // Each line must be free; a held line is named with its holder.
    for (std::size_t i = 0; i < GPIO_CABLE_LINES; ++i) {
        gpio_v2_line_info info{};
        info.offset = offsets_[i];
        int error = call(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info);
        if (no_such_request(error)) return NO_V2;
        if (error != 0) return "reading line " + std::to_string(offsets_[i]) + " failed: " + std::strerror(error);
        std::string name = field(info.name, sizeof info.name);
        // Stored before the check for use, because held_text needs it; an unnamed line keeps its
        // empty entry. request_lines uses the same names later.
        if (!name.empty()) names[i] = " (" + name + ")";
        if ((info.flags & GPIO_V2_LINE_FLAG_USED) != 0) return held_text(offsets_[i], names[i], info);
    }
    return "";
}

std::string GpioPort::request_lines(int chip_fd, const ChipNames& names) {
    // One request: inputs by default, the two outputs starting low.
    gpio_v2_line_request request{};
    // This order fixes the bit numbers that the masks rely on: entries 0 and 1 are the outputs
    // (mask 0x3), entries 2 and 3 the inputs (mask 0xC).
    for (std::size_t i = 0; i < GPIO_CABLE_LINES; ++i) request.offsets[i] = offsets_[i];
    request.num_lines = GPIO_CABLE_LINES;
    std::memcpy(request.consumer, CONSUMER, std::strlen(CONSUMER) + 1);
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    request.config.num_attrs = 2;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
    request.config.attrs[0].attr.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    request.config.attrs[0].mask = GPIO_OUTPUT_MASK;
    // The levels travel in the request itself, so the outputs are low from the moment they are
    // claimed, with no separate write.
    request.config.attrs[1].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[1].attr.values = 0;
    request.config.attrs[1].mask = GPIO_OUTPUT_MASK;
    int error = call(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request);
    if (error == EBUSY) {
        // Taken since it was looked at: name the holder now.
        for (std::size_t i = 0; i < GPIO_CABLE_LINES; ++i) {
            gpio_v2_line_info info{};
            info.offset = offsets_[i];
            // A failed look is passed over, as is a line that has become free meanwhile; if no
            // holder turns up, the general text below is used.
            if (call(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0 && (info.flags & GPIO_V2_LINE_FLAG_USED) != 0)
                return held_text(offsets_[i], names[i], info);
        }
        return "the lines are held by another program (end it, or choose other lines with --gpio-lines)";
    }
    // EINVAL is not taken for a missing interface here: v2 line requests have already worked by
    // now, so it is reported with the system's own text.
    if (error == ENOTTY) return NO_V2;
    if (error != 0) return "requesting the lines failed: " + std::string(std::strerror(error));
    if (request.fd <= 0) return "requesting the lines failed: the kernel gave no descriptor";
    line_fd_ = request.fd;
    return "";
}

void GpioPort::release() {
    if (line_fd_ < 0) return;
    int fd = line_fd_;
    // Cleared before the calls below, so that a second release, such as the destructor's after an
    // explicit one, returns at once and the descriptor is closed once.
    line_fd_ = -1;
    gpio_v2_line_values low{};
    low.mask = GPIO_OUTPUT_MASK;
    call(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &low);  // at the end, a failure changes nothing
    calls_.close(fd);
}

void GpioPort::write_data(std::uint8_t value) {
    // For value 0x02 the bits are 0x2: PC clock high, PC data low. For 0xFF they are 0x3, as the
    // upper six bits have no line.
    gpio_v2_line_values values{};
    values.bits = gpio_output_values(value);
    values.mask = GPIO_OUTPUT_MASK;
    // Before open() or after release() there is no descriptor; EBADF takes the place of the call's
    // result, and the failure is reported like one from the kernel.
    int error = line_fd_ < 0 ? EBADF : call(line_fd_, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
    if (error != 0) {
        std::string line = "port " + name_ + ": setting the output lines failed: " + std::strerror(error);
        fail(line.c_str());
    }
}

void GpioPort::write_control(std::uint8_t) {}

// Uses the text of each choice, not the offset found, in the order PC data, PC clock, peer data,
// peer clock.
LineNames GpioPort::line_names() const {
    auto line = [&](std::size_t i) { return "GPIO line " + lines_[i].text; };
    return {line(0), line(1), line(2), line(3)};
}

std::uint8_t GpioPort::read_status() {
    gpio_v2_line_values values{};
    // Asks for the two inputs alone. If only the peer's clock is high, bits is 0x8 and the status
    // is 0x20; with both high, 0xC gives 0x28.
    values.mask = GPIO_INPUT_MASK;
    int error = line_fd_ < 0 ? EBADF : call(line_fd_, GPIO_V2_LINE_GET_VALUES_IOCTL, &values);
    if (error != 0) {
        std::string line = "port " + name_ + ": reading the input lines failed: " + std::strerror(error);
        fail(line.c_str());
    }
    return gpio_status(values.bits);
}

}  // namespace tov::host
