// A peer's port as the virtual cable's later versions serve it: besides the
// register accesses, the lease that its state grants after a status read,
// the operations the PC reports it did under that lease, and the plan of its
// next answers. libtovcable carries them (sim/peer_socket.h); the simulated
// cable (sim/cable.h) and the emulated Spectrum (zx/) are such ports.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tovcable.h>

#include "host/host.h"

namespace tov::sim {

// A step of a plan, as the peer library sends it: when the PC next writes a
// new data value v with (v & mask) == match, within the lease it holds, the
// status read right after it gives `status`, and the `lease` operations
// after that read keep it.
using PlanStep = tovcable_step;

class LeasingPort : public host::Port {
public:
    // Port operations during which every read would give the value just
    // read, as long as the PC writes only its last data value and no control
    // value.
    virtual std::uint32_t lease() const = 0;
    virtual void pass(std::uint32_t reads, std::uint32_t writes) = 0;
    // Right after a status read and its lease: up to `max` steps of a plan
    // into `steps`, as far as the port knows how it will answer. Their
    // number; 0 (no plan) is always right.
    virtual std::size_t plan(PlanStep* /*steps*/, std::size_t /*max*/) const { return 0; }
};

}  // namespace tov::sim
