// The clock on Linux: local time of day, wall-clock seconds and delays.
#pragma once

#include "host/host.h"

namespace tov::host {

class LinuxClock : public Clock {
public:
    void delay_ms(std::uint16_t ms) override;
    TimeOfDay time_of_day() override;
    std::int32_t seconds() override;
};

}  // namespace tov::host
