#include "host/process/clock.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

#include "host/base/eintr.h"

namespace tov::host {

namespace {
// A delay interrupted by a signal goes on for the rest of its time, a bounded
// number of times.
constexpr int SLEEP_RESUME_LIMIT = 100;
}  // namespace

LinuxClock::LinuxClock(bool busy_poll) : busy_poll_(busy_poll) {}

void LinuxClock::delay_ms(std::uint16_t ms) {
    if (ms == 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    retry_interrupted([&] { return ::nanosleep(&left, &left); }, SLEEP_RESUME_LIMIT);
}

void LinuxClock::pause_us(std::uint16_t us) {
    if (busy_poll_ || us == 0) return;
    if (us > IDLE_PAUSE_LIMIT_US) us = IDLE_PAUSE_LIMIT_US;
    if (!slack_set_) {
        // Once, from the thread that pauses: the slack is the thread's own.
        ::prctl(PR_SET_TIMERSLACK, PAUSE_TIMER_SLACK_NS, 0, 0, 0);
        slack_set_ = true;
    }
    // A signal ends the rest early, which only shortens it.
    timespec rest{0, static_cast<long>(us) * 1000L};
    ::nanosleep(&rest, nullptr);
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
