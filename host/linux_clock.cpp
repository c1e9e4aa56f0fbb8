#include "host/linux_clock.h"

#include <cerrno>
#include <ctime>

namespace tov::host {

namespace {
// A delay interrupted by a signal goes on for the rest of its time, a bounded
// number of times.
constexpr int SLEEP_RESUME_LIMIT = 100;
}  // namespace

void LinuxClock::delay_ms(std::uint16_t ms) {
    if (ms == 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    for (int attempt = 0; attempt < SLEEP_RESUME_LIMIT; ++attempt) {
        if (::nanosleep(&left, &left) == 0 || errno != EINTR) return;
    }
}

TimeOfDay LinuxClock::time_of_day() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return TimeOfDay{0, 0, 0};
    return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
}

std::int32_t LinuxClock::seconds() {
    // Only differences are used, so the wrap of a 32-bit count in 2038 costs
    // at most one wrong transfer time.
    return static_cast<std::int32_t>(std::time(nullptr));
}

}  // namespace tov::host
