// The clock on Linux: local time of day, wall-clock seconds and delays.
#pragma once

#include "host/host.h"

namespace tov::host {

inline constexpr unsigned long PAUSE_TIMER_SLACK_NS = 1000;

class LinuxClock : public Clock {
public:
    // With `busy_poll`, pause_us returns at once: the main loop polls without
    // rest, for the shortest answer to the peer at the cost of a busy core.
    explicit LinuxClock(bool busy_poll = false);

    void delay_ms(std::uint16_t ms) override;
    // Sleeps, with the thread's timer slack cut to PAUSE_TIMER_SLACK_NS so
    // that the kernel does not stretch the rest by its usual 50 µs.
    void pause_us(std::uint16_t us) override;
    TimeOfDay time_of_day() override;
    std::int32_t seconds() override;

private:
    bool busy_poll_;
    bool slack_set_ = false;
};

}  // namespace tov::host
