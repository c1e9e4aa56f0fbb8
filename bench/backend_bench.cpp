/*
 * Plays a recorded transfer through the ppdev and GPIO port backends, with their kernel calls
 * answered from the recording, and works out each backend's CPU time per port operation. The port
 * turns tov's accesses into ioctl calls, and the player behind it takes the matching recorded
 * operation, returning its status or comparing its write. The fastest of several runs counts, and
 * the player's own cost, measured by plain loops over the recording, is subtracted. A run is
 * accepted only if nothing differed and the whole recording was used up.
 */
#include "bench/backend_bench.h"

#include <linux/gpio.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tov::bench {

namespace {
constexpr int CHIP_FD = 3;
constexpr int DEVICE_FD = 3;
constexpr int LINES_FD = 4;
constexpr std::uint32_t PLAYER_CHIP_LINES = 64;

// The two inputs' values for a recorded status value.
std::uint64_t input_values(std::uint8_t status) {
    // Only these two status bits have a GPIO line. A status with just STATUS_PEER_DATA set gives
    // GPIO_PEER_DATA alone; other bits are dropped.
    return ((status & host::STATUS_PEER_DATA) != 0 ? host::GPIO_PEER_DATA : 0) |
           ((status & host::STATUS_PEER_CLOCK) != 0 ? host::GPIO_PEER_CLOCK : 0);
}
}  // namespace

// ---------------------------------------------------------------- ppdev

int PpdevPlayer::open(const char*, int& fd) {
    fd = DEVICE_FD;
    return 0;
}

int PpdevPlayer::ioctl(int, unsigned long request, unsigned char* value) {
    std::uint8_t kind = request == PPRSTATUS ? 'S' : request == PPWDATA ? 'D' : request == PPWCONTROL ? 'C' : 0;
    if (kind == 0) return 0;  // claim and release
    const PortOp* op = recorded_.take(static_cast<char>(kind));
    // take() has already counted a mismatch when op is null, so a read then just yields 0 and a
    // write is not counted twice. The run carries on and is rejected at its end.
    if (kind == 'S') {
        *value = op != nullptr ? op->value : 0;
    } else if (op != nullptr && op->value != *value) {
        recorded_.mismatch();
    }
    return 0;
}

void PpdevPlayer::close(int) {}

// ---------------------------------------------------------------- GPIO

int GpioPlayer::open(const char*, int& fd) {
    fd = CHIP_FD;
    return 0;
}

int GpioPlayer::ioctl(int, unsigned long request, void* arg) {
    if (request == GPIO_GET_CHIPINFO_IOCTL) {
        auto& chip = *static_cast<gpiochip_info*>(arg);
        std::snprintf(chip.name, sizeof chip.name, "gpiochip0");
        chip.lines = PLAYER_CHIP_LINES;
        return 0;
    }
    if (request == GPIO_V2_GET_LINEINFO_IOCTL) return 0;  // a free line without a name
    if (request == GPIO_V2_GET_LINE_IOCTL) {
        static_cast<gpio_v2_line_request*>(arg)->fd = LINES_FD;
        return 0;
    }
    auto& values = *static_cast<gpio_v2_line_values*>(arg);
    // The recording holds control writes that this backend makes no call for. With D, C, S
    // recorded, the read after the data write skips C and takes S; without the skip it would meet
    // C and count a mismatch.
    recorded_.skip('C');
    const char kind = request == GPIO_V2_LINE_GET_VALUES_IOCTL ? 'S' : 'D';
    const PortOp* op = recorded_.take(kind);
    if (kind == 'S') {
        values.bits = op != nullptr ? input_values(op->value) : 0;
    } else if (op != nullptr && host::gpio_output_values(op->value) != values.bits) {
        recorded_.mismatch();
    }
    return 0;
}

void GpioPlayer::close(int) {}

std::string GpioPlayer::group_of(const char*) { return ""; }

bool GpioPlayer::finished() {
    // No ioctl follows control writes at the very end, so without this skip they would leave the
    // recording looking unfinished.
    recorded_.skip('C');
    return recorded_.finished();
}

// ---------------------------------------------------------------- replays

namespace {
// The seam's calls alone, as the backend makes them for each recorded
// operation.
double ppdev_player_ns(const Recording& r) {
    PpdevPlayer player(r.ops);
    host::PpdevCalls& calls = player;
    unsigned char byte = 0;
    std::uint32_t sink = 0;
    double start = thread_cpu_ns();
    for (const PortOp& op : r.ops) {
        // For a write the byte must hold the recorded value, or the player would count a mismatch;
        // for a status read the player overwrites it.
        byte = op.value;
        calls.ioctl(DEVICE_FD, op.kind == 'S' ? PPRSTATUS : op.kind == 'D' ? PPWDATA : PPWCONTROL, &byte);
        sink += byte;
    }
    double cpu = thread_cpu_ns() - start;
    // Testing sink gives the loop's results a use. A mismatch is only reported on stderr; the time
    // is returned all the same.
    if (player.mismatches() != 0 || sink == 0xFFFFFFFF) std::fprintf(stderr, "tov-bench: the ppdev player went wrong\n");
    return cpu;
}

double gpio_player_ns(const Recording& r) {
    GpioPlayer player(r.ops);
    host::GpioCalls& calls = player;
    std::uint64_t sink = 0;
    double start = thread_cpu_ns();
    for (const PortOp& op : r.ops) {
        if (op.kind == 'C') continue;  // the backend makes no call for these
        gpio_v2_line_values values{};
        values.mask = op.kind == 'S' ? host::GPIO_INPUT_MASK : host::GPIO_OUTPUT_MASK;
        values.bits = op.kind == 'S' ? 0 : host::gpio_output_values(op.value);
        calls.ioctl(LINES_FD, op.kind == 'S' ? GPIO_V2_LINE_GET_VALUES_IOCTL : GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
        sink += values.bits;
    }
    double cpu = thread_cpu_ns() - start;
    if (player.mismatches() != 0 || sink == ~std::uint64_t{0})
        std::fprintf(stderr, "tov-bench: the GPIO player went wrong\n");
    return cpu;
}

// The best of `replays` runs of tov through a backend; "" or what went wrong.
// `run` replays once in the directory it is given and says whether the run
// matched the recording.
std::string best_run(const Transfer& t, const std::string& dir, const test::TempTree& scratch, int replays,
                     const std::function<bool(const std::string&, double&)>& run, double& best) {
    for (int i = 0; i < replays; ++i) {
        // An O transfer needs the PC files laid out in dir. A batch stores files, so each run gets
        // a fresh directory; files left by the run before could send tov another way than the
        // recording.
        std::string run_dir = t.to_spectrum ? dir : scratch.fresh("backend");
        double cpu = 0;
        bool matched = run(run_dir, cpu);
        if (!t.to_spectrum) scratch.remove("backend");
        if (!matched) return "the replay went another way than the recording";
        // The callers start best at 0, below any real time, so the first run is taken
        // unconditionally.
        if (i == 0 || cpu < best) best = cpu;
    }
    return "";
}
}  // namespace

BackendReplay replay_backends(const Recording& r, const Transfer& t, const std::string& dir,
                              const test::TempTree& scratch, int replays) {
    BackendReplay out;
    // Control writes count for both backends, although the GPIO one makes no call for them, so
    // both results are per recorded operation and can be compared.
    const double ops = static_cast<double>(r.ops.size());

    double ppdev = 0;
    out.failure = best_run(t, dir, scratch, replays,
                           [&](const std::string& run_dir, double& cpu) {
                               PpdevPlayer player(r.ops);
                               host::PpdevPort port(player, "/dev/parport0");
                               if (!port.open().empty()) return false;
                               cpu = replay_cpu_ns(port, r, run_dir);
                               // Judged before release(), so that calls made while letting go of
                               // the port cannot affect the verdict. finished() catches a run that
                               // stopped early without a wrong operation.
                               bool matched = player.mismatches() == 0 && player.finished();
                               port.release();
                               return matched;
                           },
                           ppdev);
    if (!out.failure.empty()) {
        out.failure = "ppdev: " + out.failure;
        return out;
    }

    double gpio = 0;
    out.failure = best_run(t, dir, scratch, replays,
                           [&](const std::string& run_dir, double& cpu) {
                               GpioPlayer player(r.ops);
                               host::GpioLineChoices lines{};
                               if (!host::parse_gpio_lines(host::DEFAULT_GPIO_LINES, lines).empty()) return false;
                               host::GpioPort port(player, "/dev/gpiochip0", lines, "gpio:gpiochip0");
                               if (!port.open().empty()) return false;
                               cpu = replay_cpu_ns(port, r, run_dir);
                               bool matched = player.mismatches() == 0 && player.finished();
                               port.release();
                               return matched;
                           },
                           gpio);
    if (!out.failure.empty()) {
        out.failure = "GPIO: " + out.failure;
        return out;
    }

    double ppdev_player = 0, gpio_player = 0;
    for (int i = 0; i < replays; ++i) {
        double p = ppdev_player_ns(r), g = gpio_player_ns(r);
        if (i == 0 || p < ppdev_player) ppdev_player = p;
        if (i == 0 || g < gpio_player) gpio_player = g;
    }
    // Fastest run less fastest player loop: 5,000,000 ns and 1,000,000 ns over 100,000 operations
    // give 40 ns each.
    out.ppdev_ns = (ppdev - ppdev_player) / ops;
    out.gpio_ns = (gpio - gpio_player) / ops;
    return out;
}

}  // namespace tov::bench
