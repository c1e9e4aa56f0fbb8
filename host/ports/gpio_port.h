// The cable on four lines of a GPIO chip (/dev/gpiochipN), as on a Raspberry
// Pi, through the kernel's GPIO character device (uAPI v2). The four lines
// are claimed in one line request for tov alone: two outputs, which carry the
// data register's bits 0 (PC data) and 1 (PC clock), and two inputs, read as
// the status register's bits 3 (peer data) and 5 (peer clock). Every other
// status bit reads 0; the control register has no line, and its writes are
// dropped. One ioctl moves each data write and each status read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/ports/port.h"
#include "host/pure/options.h"

namespace tov::host {

// Bit i of a request's line values is the i-th line of GpioLineChoices.
inline constexpr std::uint64_t GPIO_OUTPUT_MASK = 0x3;  // PC data, PC clock
inline constexpr std::uint64_t GPIO_INPUT_MASK = 0xC;   // peer data, peer clock
inline constexpr std::uint64_t GPIO_PEER_DATA = 0x4;
inline constexpr std::uint64_t GPIO_PEER_CLOCK = 0x8;

// The output lines' values for a data-register value: bit 0 and bit 1 as they
// stand; bits 2 to 7 have no line.
constexpr std::uint64_t gpio_output_values(std::uint8_t data) { return data & GPIO_OUTPUT_MASK; }

// The status-register value for the lines' values: the two inputs at bits 3
// and 5, every other bit 0.
constexpr std::uint8_t gpio_status(std::uint64_t values) {
    return static_cast<std::uint8_t>(((values & GPIO_PEER_DATA) != 0 ? STATUS_PEER_DATA : 0) |
                                     ((values & GPIO_PEER_CLOCK) != 0 ? STATUS_PEER_CLOCK : 0));
}

// The system calls behind a GPIO port, so that a test can stand in for the
// kernel. Each makes one call and returns 0 or an errno value; EINTR is passed
// up, and the port retries.
class GpioCalls {
public:
    virtual ~GpioCalls() = default;
    virtual int open(const char* path, int& fd) = 0;
    // `arg` is the structure that the request moves (gpiochip_info,
    // gpio_v2_line_info, gpio_v2_line_request, gpio_v2_line_values).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void close(int fd) = 0;
    // The name of the group that owns the file, or "" when it cannot be told.
    virtual std::string group_of(const char* path) = 0;
};

// The kernel's own calls.
GpioCalls& kernel_gpio();

class GpioPort : public LinuxPort {
public:
    // `chip`: the device path; `name`: the port as the user wrote it.
    GpioPort(GpioCalls& calls, std::string chip, GpioLineChoices lines, std::string name);
    ~GpioPort() override;
    GpioPort(const GpioPort&) = delete;
    GpioPort& operator=(const GpioPort&) = delete;

    // Opens the chip, finds and checks the four lines and requests them, the
    // outputs low. "" or the line that says why not and what to do.
    std::string open() override;
    // Drives the outputs low and gives the lines up.
    void release() override;

    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;
    // The lines as --gpio-lines chose them: "GPIO line 17", "GPIO line GPIO17".
    LineNames line_names() const override;

private:
    int call(int fd, unsigned long request, void* arg);
    // Claims the cable's lines on the open chip: "" or why not.
    std::string claim(int chip_fd);
    // The lines' names as the chip gives them, " (GPIO17)", for messages.
    using ChipNames = std::array<std::string, GPIO_CABLE_LINES>;
    // The steps of claim(), each "" or why the lines cannot serve: the
    // offsets of the lines (named lines looked up, all in range and apart),
    std::string find_lines(int chip_fd, std::uint32_t chip_lines, const std::string& chip_name);
    // each line free (a held one named with its holder),
    std::string check_lines_free(int chip_fd, ChipNames& names);
    // and the one request that takes them all.
    std::string request_lines(int chip_fd, const ChipNames& names);

    GpioCalls& calls_;
    std::string chip_;
    GpioLineChoices lines_;
    std::string name_;
    std::array<std::uint32_t, GPIO_CABLE_LINES> offsets_{};
    int line_fd_ = -1;
};

}  // namespace tov::host
