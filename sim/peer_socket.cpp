/*
 * Runs the peer's side of a cable session on top of the tovcable library. listen opens the handle,
 * accept waits for tov, and serve passes each operation to the simulated port until either side
 * ends, then closes the handle. A further session therefore has to start with listen again.
 */
#include "sim/peer_socket.h"

#include <tovcable.h>

#include <array>
#include <chrono>

namespace tov::sim {

namespace {
using SteadyClock = std::chrono::steady_clock;
}  // namespace

CableListener::~CableListener() { close(); }

std::string CableListener::listen(const std::string& address) {
    // Starts empty and is copied into the returned string, so the local buffer is never handed
    // out.
    char why[256] = "";
    cable_ = tovcable_listen(address.c_str(), why, sizeof why);
    return cable_ != nullptr ? "" : why;
}

std::string CableListener::address() const { return cable_ != nullptr ? tovcable_address(cable_) : ""; }

std::string CableListener::accept(int timeout_ms) {
    if (cable_ == nullptr) return "not listening";
    return tovcable_accept(cable_, timeout_ms) == TOVCABLE_OK ? "" : tovcable_error(cable_);
}

CableEnd CableListener::serve(LeasingPort& cable, const std::function<bool()>& done, int silence_ms) {
    const auto start = SteadyClock::now();
    // The default covers TOVCABLE_FAILED, which sets only the error text below and leaves the
    // result as broken.
    CableEnd end = CableEnd::broken;
    std::array<PlanStep, TOVCABLE_PLAN_STEPS> plan{};
    for (;;) {
        tovcable_operation op{};
        int result = tovcable_next(cable_, &op, silence_ms);
        // Time that tov rests under the peer's own lease is no silence:
        // only time in which it owes an answer's taking or its next message.
        while (result == TOVCABLE_TIMEOUT && tovcable_tov_owes(cable_) == 0)
            result = tovcable_next(cable_, &op, silence_ms);
        if (result == TOVCABLE_ENDED) end = CableEnd::tov_closed;
        if (result == TOVCABLE_TIMEOUT) end = CableEnd::silent;
        if (result == TOVCABLE_FAILED) error_ = tovcable_error(cable_);
        if (result != TOVCABLE_OK) break;
        switch (op.kind) {
            case TOVCABLE_WRITE_DATA:
                cable.write_data(op.value);
                break;
            case TOVCABLE_WRITE_CONTROL:
                cable.write_control(op.value);
                break;
            case TOVCABLE_READ_STATUS: {
                const std::uint8_t status = cable.read_status();
                // Asked after the status read, and only from version 2 on; older sessions are
                // answered with a lease of 0.
                const std::uint32_t lease = tovcable_version(cable_) >= 2 ? cable.lease() : 0;
                // A read that a plan answered only checks it: no new plan goes out.
                std::size_t steps = 0;
                if (tovcable_version(cable_) >= 3 && op.planned == 0) steps = cable.plan(plan.data(), plan.size());
                tovcable_answer_plan(cable_, status, lease, plan.data(), steps);
                break;
            }
            case TOVCABLE_LEASED:
                cable.pass(op.reads, op.writes);
                break;
        }
        // Asked after each handled operation, so a status read has already been answered when the
        // session stops here.
        if (done()) {
            end = CableEnd::peer_done;
            break;
        }
    }
    // The counters and version must be fetched before close(), which gives up the handle they are
    // read from.
    tovcable_stats counts{};
    tovcable_get_stats(cable_, &counts);
    // A version of 0 from the library is reported as 1.
    stats_.version = tovcable_version(cable_) == 0 ? 1 : tovcable_version(cable_);
    stats_.messages = counts.messages;
    stats_.port_ops = counts.operations;
    stats_.status_reads = counts.status_reads;
    stats_.round_trips = counts.round_trips;
    stats_.leases = counts.leases;
    stats_.leased_ops = counts.leased;
    stats_.planned_reads = counts.planned;
    stats_.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    // The connection ends with the session: a tov still running sees the hang-up now.
    close();
    return end;
}

void CableListener::close() {
    tovcable_close(cable_);
    // accept and address test this null to tell that nothing is listening.
    cable_ = nullptr;
}

}  // namespace tov::sim
