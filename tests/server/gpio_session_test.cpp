// The whole program served through the GPIO backend, on a stand-in for the
// kernel whose four lines are the simulated cable: the same session as on the
// plain cable, write for write.
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <optional>
#include <string>
#include <vector>

#include "host/ports/gpio_port.h"
#include "protocol/codes.h"
#include "server/program.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

constexpr int CHIP_FD = 5;
constexpr int LINES_FD = 9;

// A chip of free lines. The request's first two lines drive the cable's PC
// data and clock, its last two are the Spectrum's data and clock.
class CableChip : public host::GpioCalls {
public:
    explicit CableChip(host::Port& cable) : cable_(cable) {}
    int open(const char*, int& fd) override {
        fd = CHIP_FD;
        return 0;
    }
    int ioctl(int, unsigned long request, void* arg) override {
        if (request == GPIO_GET_CHIPINFO_IOCTL) {
            static_cast<gpiochip_info*>(arg)->lines = 54;
            return 0;
        }
        if (request == GPIO_V2_GET_LINEINFO_IOCTL) return 0;
        if (request == GPIO_V2_GET_LINE_IOCTL) {
            static_cast<gpio_v2_line_request*>(arg)->fd = LINES_FD;
            return 0;
        }
        auto& values = *static_cast<gpio_v2_line_values*>(arg);
        if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
            EXPECT_EQ(values.mask, 0x3u);
            cable_.write_data(static_cast<std::uint8_t>(values.bits & 0x3));
            return 0;
        }
        EXPECT_EQ(values.mask, 0xCu);
        std::uint8_t status = cable_.read_status();
        values.bits = ((status & 0x08) != 0 ? 0x4u : 0) | ((status & 0x20) != 0 ? 0x8u : 0);
        return 0;
    }
    void close(int) override {}
    std::string group_of(const char*) override { return ""; }

private:
    host::Port& cable_;
};

struct Outcome {
    std::vector<std::uint8_t> data_writes;
    std::vector<std::uint8_t> control_writes;
    std::uint64_t status_reads = 0;
    std::optional<std::string> version;
    int stored = 0;
    std::string file;  // the stored image
};

// The Spectrum asks for the version text and sends one file.
Outcome serve(bool through_gpio, const Bytes& image) {
    Outcome out;
    SimHost host;
    Disk disk;
    RecordingShell shell;
    host.cable.run([&](sim::Peer& peer) {
        peer.send(Bytes{SI});
        out.version = sim::receive_text(peer);
        out.stored = sim::send_files(peer, {image}).stored;
    });
    host.press_when_script_ends();

    CableChip chip(host.cable);
    host::GpioLineChoices lines{};
    EXPECT_EQ(host::parse_gpio_lines(host::DEFAULT_GPIO_LINES, lines), "");
    host::GpioPort port(chip, "/dev/gpiochip0", lines, "gpio:gpiochip0");
    if (through_gpio) {
        EXPECT_EQ(port.open(), "");
    }
    host::Port& used = through_gpio ? static_cast<host::Port&>(port) : host.cable;
    LineLink link(used, host.clock);
    Session session(link, {used, host.clock, host.console, disk.faulty, shell});
    char name[] = "tov";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(run_program(session, 1, argv), 0);
    port.release();
    host.cable.close();
    EXPECT_EQ(host.cable.script_error(), "") << (through_gpio ? "GPIO" : "cable");
    EXPECT_EQ(host.trace.dropped(), 0u);

    out.data_writes = host.trace.data_writes();
    out.control_writes = host.trace.control_writes();
    out.status_reads = host.cable.status_reads();
    out.file = read_file(disk.tree.path("GPIO____.$C"));
    return out;
}

TEST(GpioSession, ServesTheSpectrumThroughTheGpioLinesWriteForWrite) {
    Bytes data(2 * 256);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Bytes image = sim::make_image("GPIO", 'C', data);

    Outcome plain = serve(false, image);
    Outcome gpio = serve(true, image);

    ASSERT_TRUE(plain.version.has_value());
    EXPECT_EQ(gpio.version, plain.version);
    EXPECT_EQ(plain.stored, 1);
    EXPECT_EQ(gpio.stored, 1);
    EXPECT_EQ(gpio.file, std::string(image.begin(), image.end()));

    EXPECT_EQ(plain.control_writes, (std::vector<std::uint8_t>{0x0C, 0x08}));
    EXPECT_EQ(gpio.control_writes, std::vector<std::uint8_t>{}) << "the control register has no line";
    EXPECT_EQ(gpio.status_reads, plain.status_reads);
    std::vector<std::uint8_t> expected = plain.data_writes;
    expected.push_back(0);  // the outputs driven low when the lines are given up
    EXPECT_EQ(gpio.data_writes, expected);
    EXPECT_GT(plain.data_writes.size(), 1000u);
}

}  // namespace
}  // namespace tov::test
