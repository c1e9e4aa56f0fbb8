// The virtual cable's messages as tov speaks them, and its end of the lease
// and plan: which of its port operations the peer's last answer already
// covers, and the reports of those it made under it.
//
// The peer answers each status read with the status and, from version 2 on,
// a lease: a number of further port operations during which the status
// stays as it is, as long as tov writes the data register only with the
// value it wrote last. tov answers those reads itself and reports what it
// used ('U', reads, writes) before its next other message. From version 3
// on, the answer may bring a plan: the status the peer's Spectrum will give
// after each of tov's next new data values, so that tov goes through a
// byte's clock edges without a round trip, reporting each step it took
// ('T', value, reads, writes). The codec knows nothing of how the messages
// travel; docs/virtual-cable.md gives the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tovcable_wire.h"

namespace tov::host {

// The messages' letters and sizes are the wire's (tovcable_wire.h).
inline constexpr std::uint8_t CABLE_DATA = TOVCABLE_WIRE_DATA;
inline constexpr std::uint8_t CABLE_CONTROL = TOVCABLE_WIRE_CONTROL;
inline constexpr std::uint8_t CABLE_STATUS = TOVCABLE_WIRE_STATUS;
inline constexpr std::size_t CABLE_MESSAGE = TOVCABLE_WIRE_MESSAGE;
inline constexpr std::uint8_t CABLE_VERSION = TOVCABLE_WIRE_VERSION;  // 'V' n: the first message of a session
inline constexpr std::uint8_t CABLE_USED = TOVCABLE_WIRE_USED;  // 'U', reads (4 bytes), writes (4 bytes)
inline constexpr std::uint8_t CABLE_STEP = TOVCABLE_WIRE_STEP;  // 'T', v, reads (4 bytes), writes (4 bytes)
inline constexpr std::size_t CABLE_USED_MESSAGE = TOVCABLE_WIRE_USED_MESSAGE;
inline constexpr std::size_t CABLE_STEP_MESSAGE = TOVCABLE_WIRE_STEP_MESSAGE;
inline constexpr std::size_t CABLE_LEASE_ANSWER = TOVCABLE_WIRE_LEASE_ANSWER;  // status, lease (4 bytes)
inline constexpr std::size_t CABLE_PLAN_ANSWER = TOVCABLE_WIRE_PLAN_ANSWER;    // and the plan's steps, k
inline constexpr std::size_t CABLE_PLAN_STEP = TOVCABLE_WIRE_PLAN_STEP;        // mask, match, status, lease (4)
inline constexpr std::size_t CABLE_PLAN_STEPS = TOVCABLE_WIRE_PLAN_STEPS;
// The versions: one answer byte; leases; leases and plans in shared memory;
// leases and plans on the socket.
inline constexpr int CABLE_VERSION_PLAIN = TOVCABLE_WIRE_PLAIN;
inline constexpr int CABLE_VERSION_LEASES = TOVCABLE_WIRE_LEASES;
inline constexpr int CABLE_VERSION_RING = TOVCABLE_WIRE_RING;
inline constexpr int CABLE_VERSION_PLANS = TOVCABLE_WIRE_PLANS;
// The longest report of a lease's operations ('U' or 'T').
inline constexpr std::size_t CABLE_REPORT_MAX = CABLE_STEP_MESSAGE;

// The size of the answer to 'S' on `version`, before the plan's steps.
constexpr std::size_t cable_answer_size(int version) {
    return version >= CABLE_VERSION_RING ? CABLE_PLAN_ANSWER : version == CABLE_VERSION_LEASES ? CABLE_LEASE_ANSWER : 1;
}

// A report to hold before the next message: `size` bytes, 0 for none.
struct CableReport {
    std::uint8_t bytes[CABLE_REPORT_MAX] = {};
    std::size_t size = 0;
};

class CableCodec {
public:
    // A data write: true when the lease or the plan's next step covers it,
    // and no message goes out; else the lease has ended, and the write is a
    // message. `report` receives what must be held first (perhaps nothing).
    bool write_data(std::uint8_t value, CableReport& report);
    // A control write, or a status read that must be asked: the lease and
    // the plan end; `report` as above.
    void end_lease(CableReport& report);
    // A status read: true with `status` when the lease or the plan answers it.
    bool read_status(std::uint8_t& status);
    // Every this many reads under a lease the port looks whether the peer
    // has gone: true on such a read (the one read_status just answered).
    bool look_due() const { return leased_reads_ % LOOK_EVERY == 0; }

    // The peer's answer: its status and lease (0 on version 1) and the
    // `count` steps of its plan at `steps`, CABLE_PLAN_STEP bytes each.
    void answer(std::uint8_t status, std::uint32_t lease, const std::uint8_t* steps, std::size_t count);
    // The report of what was used so far, and a fresh count: safe in a
    // signal handler that interrupted any of the above.
    void take_report(CableReport& report);
    // The cable is unplugged: nothing is covered any more.
    void forget();

    // What is left of the lease.
    std::uint32_t lease_left() const { return lease_left_; }

private:
    static constexpr std::uint64_t LOOK_EVERY = 1024;

    // Takes the plan's next step when `value` is the one it expects and the
    // lease still covers the write.
    bool takes_step(std::uint8_t value, CableReport& report);

    // The lease: operations left, and those used since the last report.
    std::uint32_t lease_left_ = 0;
    std::uint32_t lease_reads_ = 0;
    std::uint32_t lease_writes_ = 0;
    std::uint8_t lease_status_ = 0;
    int last_data_ = -1;  // the data value last written, -1 before the first
    std::uint64_t leased_reads_ = 0;

    // The plan: the steps the peer answered, the next one to take, and the
    // step under way (the one before the next: its write made, of
    // last_data_; its first read due next, then its lease).
    struct PlanStep {
        std::uint8_t mask = 0;
        std::uint8_t match = 0;
        std::uint8_t status = 0;
        std::uint32_t lease = 0;
    };
    std::array<PlanStep, CABLE_PLAN_STEPS> plan_{};
    std::size_t plan_count_ = 0;
    std::size_t plan_next_ = 0;
    bool in_step_ = false;
    bool step_read_due_ = false;
};

}  // namespace tov::host
