// The port backends in the replay: a recorded transfer played back through
// the ppdev or the GPIO backend, whose kernel calls (the PpdevCalls and
// GpioCalls seams) are stood in for by players that cost next to nothing and
// check every write against the recording. The CPU time of such a run, less
// that of the player alone, is tov's own with that backend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "support/temp_tree.h"
#include "host/ports/gpio_port.h"
#include "host/ports/ppdev_port.h"

namespace tov::bench {

// PPRSTATUS gives the recorded status values; PPWDATA and PPWCONTROL are
// checked against the recorded writes.
class PpdevPlayer : public host::PpdevCalls {
public:
    explicit PpdevPlayer(const std::vector<PortOp>& ops) : recorded_(ops) {}
    int open(const char* path, int& fd) override;
    int ioctl(int fd, unsigned long request, unsigned char* value) override;
    void close(int fd) override;
    std::uint64_t mismatches() const { return recorded_.mismatches(); }
    bool finished() const { return recorded_.finished(); }

private:
    RecordedOps recorded_;
};

// A chip whose every line is free. GET_VALUES gives the recorded status
// values as the two inputs' values, SET_VALUES is checked against the
// recorded data writes; the recorded control writes, which the backend
// drops, are passed over.
class GpioPlayer : public host::GpioCalls {
public:
    explicit GpioPlayer(const std::vector<PortOp>& ops) : recorded_(ops) {}
    int open(const char* path, int& fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void close(int fd) override;
    std::string group_of(const char* path) override;
    std::uint64_t mismatches() const { return recorded_.mismatches(); }
    // The control writes that the backend drops are passed over.
    bool finished();

private:
    RecordedOps recorded_;
};

struct BackendReplay {
    double ppdev_ns = 0;  // tov's CPU per port operation, through each backend
    double gpio_ns = 0;
    std::string failure;
};

// Replays the recording `replays` times through each backend (the best run
// counts) and takes off the players' own time. The PC files (for an O
// transfer) are in `dir`; a batch from the Spectrum is stored in fresh
// directories of `scratch`.
BackendReplay replay_backends(const Recording& r, const Transfer& t, const std::string& dir,
                              const test::TempTree& scratch, int replays);

}  // namespace tov::bench
