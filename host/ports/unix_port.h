// The virtual cable: the port's registers carried over a Unix-domain stream
// socket to a peer program (a simulated Spectrum or an emulator). Each
// register access is a message: 'D' v and 'C' v write the data and control
// registers, 'S' 0 reads the status register, and the peer answers each 'S'.
//
// Version 1 (unix:PATH, the default) has only these three messages, and each
// 'S' is answered with one byte. Version 2 (unix2:PATH) begins with 'V' 2;
// the peer answers each 'S' with the status byte and a lease: a number of
// further port operations during which the status stays as it is, as long as
// tov writes the data register only with the value it wrote last. tov answers
// the reads of a lease itself and reports what it used ('U', reads, writes)
// before its next other message. Version 3 (shm:PATH, ShmPort) carries the
// messages of version 2 through shared memory instead of the socket, and
// lets the peer add a plan to its answer: the status that its Spectrum will
// answer after each of tov's next new data values, so that tov goes through
// a byte's clock edges without a round trip ('T' reports each step taken).
// docs/virtual-cable.md describes them all.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/ports/port.h"

namespace tov::host {

inline constexpr std::uint8_t CABLE_DATA = 'D';
inline constexpr std::uint8_t CABLE_CONTROL = 'C';
inline constexpr std::uint8_t CABLE_STATUS = 'S';
inline constexpr std::size_t CABLE_MESSAGE = 2;
// Version 2.
inline constexpr std::uint8_t CABLE_VERSION = 'V';   // 'V' 2: the first message of a session
inline constexpr std::uint8_t CABLE_USED = 'U';      // 'U', reads (4 bytes), writes (4 bytes), little-endian
inline constexpr std::uint8_t CABLE_VERSION_LEASES = 2;
inline constexpr std::size_t CABLE_USED_MESSAGE = 9;
inline constexpr std::size_t CABLE_LEASE_ANSWER = 5;  // status, lease (4 bytes, little-endian)
// Version 3: the answer to 'S' is the lease answer, the number of the plan's
// steps and the steps: mask, match, status, lease (4 bytes, little-endian).
// 'T' v, reads (4 bytes), writes (4 bytes): tov took the plan's next step
// with the data value v, then made that many reads (the first of them the
// read right after the write) and writes of v under the step's lease.
inline constexpr int CABLE_VERSION_PLANS = 3;
inline constexpr std::size_t CABLE_PLAN_ANSWER = CABLE_LEASE_ANSWER + 1;
inline constexpr std::size_t CABLE_PLAN_STEP = 7;
inline constexpr std::size_t CABLE_PLAN_STEPS = 64;
inline constexpr std::uint8_t CABLE_STEP = 'T';
inline constexpr std::size_t CABLE_STEP_MESSAGE = 10;
// The longest report of a lease's operations ('U' or 'T').
inline constexpr std::size_t CABLE_REPORT_MAX = CABLE_STEP_MESSAGE;

// A wait for the peer that has lasted this long prints one line on stderr.
inline constexpr int PEER_WAIT_NOTICE_MS = 10'000;
// The waits for the peer end after this long, so that the keyboard (and on
// shared memory the socket) is looked at between them.
inline constexpr int WAIT_SLICE_MS = 100;

class UnixPort : public LinuxPort {
public:
    // `path`: the socket on which the peer listens; `name`: the port as the
    // user named it, for messages; `version`: 1 or 2 (3: ShmPort).
    UnixPort(std::string path, std::string name, int version = 1);
    ~UnixPort() override;
    UnixPort(const UnixPort&) = delete;
    UnixPort& operator=(const UnixPort&) = delete;

    // Connects to the peer (connect_peer), once.
    std::string open() override;
    // Sends the messages still held, once and without waiting (what the
    // socket does not take at once is dropped), and closes the connection.
    // Never blocks; in a signal handler that interrupted a send it only
    // closes.
    void release() override;

    // While it waits for the peer, the port watches the keyboard: the end key
    // unplugs the cable (every later read gives 0, as a switched-off
    // Spectrum's lines, and nothing more is sent), so that the program sees
    // an idle line and then the key, and ends as it does at rest.
    void watch_keys(const KeyWatch& watch) override { keys_ = watch; }

    // Writes are held back and go out with the next status read (or when the
    // buffer is full, or at the end), in the order they were made.
    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    // One round trip: the held writes and 'S' 0 in one send, then the peer's
    // answer; under a lease, no round trip at all. The status is passed up as
    // it came. When the peer has gone, tov ends (status 1).
    std::uint8_t read_status() override;
    // What is left of the lease.
    std::uint32_t status_known_for() const override { return lease_left_; }

    // For tests and benchmarks: status reads answered by the peer.
    std::uint64_t round_trips() const { return round_trips_; }

protected:
    // Connects a new stream socket to the peer: its descriptor, or -1 and
    // the reason in `why`. Here a Unix-domain socket at the path; other
    // transports of the same messages connect their own way.
    virtual int connect_peer(std::string& why);
    // The same port on version 1 of the cable, for the line that says a peer
    // speaks only that: unix:PATH here.
    virtual std::string version_1_name() const { return "unix:" + path_; }
    static long now_ms();
    // Connects the socket (connect_peer). "" or the line that says why not.
    std::string connect_socket();
    void hold(const std::uint8_t* bytes, std::size_t count);
    // Holds one two-byte message: its kind and its value.
    void hold_message(std::uint8_t kind, std::uint8_t value);
    // The reads and writes of the lease so far, as one 'U' message (or 'T'
    // for a step of the plan); the lease ends, and the plan with it.
    void end_lease();
    // Holds the report of the lease so far, and counts afresh.
    void hold_report();
    // Takes the plan's next step when the new data value `value` is the one
    // it expects and the lease still covers the write. False otherwise.
    bool takes_step(std::uint8_t value);
    // Reads the `count` steps of the plan that follow the answer. False when
    // the peer has gone.
    bool receive_plan(std::uint8_t count);
    // The same at the end, without sending: safe in a signal handler.
    void hold_last_report();
    // Writes the report of the lease's operations so far ('U', reads, writes;
    // or 'T', the step's value, reads, writes) to `message` (room for
    // CABLE_REPORT_MAX bytes) and counts afresh. Its size; 0, with nothing
    // written, when there is nothing to report.
    std::size_t take_lease_report(std::uint8_t* message);
    // True when the peer has closed its end (looked at without waiting).
    bool peer_closed();
    // Sends everything held. False when the peer has gone.
    virtual bool send_held();
    // Reads exactly `count` bytes of answer. False when the peer has gone.
    virtual bool receive(std::uint8_t* bytes, std::size_t count);
    // Reads exactly `count` bytes of answer from the socket.
    bool receive_socket(std::uint8_t* bytes, std::size_t count);
    // Waits until the socket is ready for `events` (POLLIN or POLLOUT),
    // watching the keyboard, for at most `slices` slices. False when the end
    // key unplugged the cable.
    bool await(short events, long slices);
    // The keyboard, looked at once between the waits of a slice: true when
    // the end key unplugged the cable. `begun`: when the wait began, for the
    // line that says it lasts; `noticed`: whether it was said.
    bool end_key_unplugs(long begun, bool& noticed);
    [[noreturn]] void peer_gone(const char* how);
    // A peer that answered one byte where `due` were due speaks version 1.
    [[noreturn]] void peer_speaks_version_1(std::size_t due);

    std::string path_;
    std::string name_;
    int version_;
    int fd_ = -1;
    KeyWatch keys_;
    bool unplugged_ = false;
    bool answered_ = false;  // the peer has answered at least once
    // Set while a send is under way, for a signal handler's release.
    volatile std::sig_atomic_t sending_ = 0;
    // Room for 255 held writes (or a plan's reports), a lease report and the
    // status read that sends them.
    std::array<std::uint8_t, 544> held_{};
    std::size_t held_count_ = 0;

    // The lease: operations left, and those used since the last report.
    std::uint32_t lease_left_ = 0;
    std::uint32_t lease_reads_ = 0;
    std::uint32_t lease_writes_ = 0;
    std::uint8_t lease_status_ = 0;
    int last_data_ = -1;  // the data value last written, -1 before the first

    // Version 3's plan: the steps the peer answered, the next one to take,
    // and the step under way (the one before the next: its write made, of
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

    std::uint64_t round_trips_ = 0;
    std::uint64_t leased_reads_ = 0;
};

}  // namespace tov::host
