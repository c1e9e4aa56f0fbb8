// A port that goes quiet once tov is asked to end: from the moment an end
// signal has come (a service's SIGTERM, SIGINT or SIGHUP), it behaves as if
// the cable had been pulled. Every status read is answered with the value
// of the last read that reached the port, without touching the device or
// the peer, and writes are no longer passed on. The exchange under way then
// meets no change of the lines and runs out its time-outs, counted in port
// operations, at the processor's speed, through the same failure paths as
// for a Spectrum that was switched off; the main loop sees the end at its
// next turn. Until then each operation costs one look at a flag.
#pragma once

#include <csignal>
#include <cstdint>

#include "host/host.h"

namespace tov::host {

class StoppingPort : public Port {
public:
    // `inner` until `stop` is set (by a signal handler, end_signal_flag()).
    StoppingPort(Port& inner, const volatile std::sig_atomic_t& stop) : inner_(inner), stop_(stop) {}

    void write_data(std::uint8_t value) override {
        if (stop_ == 0) inner_.write_data(value);
    }
    void write_control(std::uint8_t value) override {
        if (stop_ == 0) inner_.write_control(value);
    }
    std::uint8_t read_status() override {
        if (stop_ == 0) last_ = inner_.read_status();
        return last_;
    }
    // Quiet, nothing is promised: the loop that ends next needs no lease.
    std::uint32_t status_known_for() const override { return stop_ == 0 ? inner_.status_known_for() : 0; }

private:
    Port& inner_;
    const volatile std::sig_atomic_t& stop_;
    std::uint8_t last_ = 0;
};

}  // namespace tov::host
