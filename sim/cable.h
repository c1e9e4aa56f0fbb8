// The simulated cable: the PC's parallel port wired to a simulated Spectrum
// peer.
//
// The Cable is the PC's host::Port. The peer lives inside it as a state
// machine that moves only while the PC does port operations: it reacts
// between the PC's status reads, one step every `step_reads` reads. A slow
// peer answers late but misses nothing: at each step it takes in every change
// of the PC lines since its last one, in order (a missed edge is a fault that
// a test asks for). Time on the cable is the count of port operations; the
// peer's own waits time out after a number of them. Everything is
// deterministic: the same PC code against the same peer gives the same run.
//
// The peer mirrors the PC's line protocol from the other end:
//  - sending, it raises its clock with data low to ask for a start, waits for
//    the PC's answering clock, drops its clock; then per bit it waits for the
//    PC clock low, puts data and clock up in one step, waits for the PC clock
//    high (the acknowledgement) and drops both lines;
//  - receiving, it answers a PC clock high with data low (the start), and per
//    bit samples the PC data line when the PC clock is high. It acknowledges
//    the start and every bit with BOTH its lines high (status 0x28) and drops
//    them when the PC clock goes low. The PC goes back to listening right
//    after the last bit it sends; a peer clock still up with data low would
//    then look like a start request, both lines up never does.
//
// The peer works through a queue of frame operations (send, receive, idle).
// Tests can queue them directly, or run a peer script: ordinary sequential
// code in its own thread that runs in strict turns with the PC side, one
// thread switch per frame operation (see Peer below).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "sim/leasing_port.h"
#include "sim/trace.h"

namespace tov::sim {

using Bytes = std::vector<std::uint8_t>;

// Status register bits that the peer drives.
inline constexpr std::uint8_t LINE_DATA = 0x08;
inline constexpr std::uint8_t LINE_CLOCK = 0x20;
inline constexpr std::uint8_t LINE_ACK = LINE_DATA | LINE_CLOCK;
// Data register bits that carry the PC's lines.
inline constexpr std::uint8_t PC_DATA_BIT = 0x01;
inline constexpr std::uint8_t PC_CLOCK_BIT = 0x02;
// Status bits that carry no line of the cable.
inline constexpr std::uint8_t UNUSED_STATUS_BITS = 0xD7;

// The frame on the wire: two sync bytes, the length low byte first, the payload.
inline constexpr std::uint8_t FRAME_SYNC_1 = 0xAA;
inline constexpr std::uint8_t FRAME_SYNC_2 = 0x55;
inline constexpr std::size_t FRAME_HEADER = 4;
inline constexpr std::size_t FRAME_MAX_PAYLOAD = 261;

// Default wait of a frame operation for the other side to begin, in port operations.
inline constexpr std::uint64_t DEFAULT_WAIT = 2'000'000;

// The header and payload of a frame as they go on the wire after the start.
Bytes frame_bytes(const Bytes& payload);
// Bytes as hex text ("AA 55 01 00 06"), for messages.
std::string hex(const Bytes& bytes);

struct CableOptions {
    // PC status reads per step of the peer: 1 reacts at once, larger is slower.
    std::uint32_t step_reads = 1;
    // Port operations the peer waits for each line change inside a frame
    // before it gives the frame up.
    std::uint64_t bit_timeout = 50'000;
};

// A frame the peer sent, or tried to.
struct SentFrame {
    Bytes wire;               // the bytes after the start handshake, header included
    std::size_t bits_taken;   // bits the PC acknowledged
    bool taken;               // the PC acknowledged the start and every bit
};

// A frame the peer began to receive and did not accept.
struct BadFrame {
    enum class Reason { bad_sync, too_long, timed_out };
    Bytes bytes;  // the bytes received after the start, header included
    Reason reason;
};

// Faults injected so far, by kind.
struct FaultCounts {
    std::uint64_t flipped_bits = 0;   // bits the peer sent inverted
    std::uint64_t flipped_received_bits = 0;  // PC bits the peer read inverted
    std::uint64_t dropped_acks = 0;   // PC bits the peer did not acknowledge
    std::uint64_t stalls = 0;         // times the peer froze
    std::uint64_t noisy_reads = 0;    // status reads with unused bits set
};

// Thrown inside a peer script when the Cable closes while the script waits;
// it unwinds the script. Not a std::exception, so scripts do not catch it by accident.
struct Closed {};

// Thrown by a script's expectations (Peer::expect...); the Cable keeps the
// message as its script_error() and the peer falls silent.
struct ScriptFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Peer;
using Script = std::function<void(Peer&)>;

class Cable : public LeasingPort {
public:
    explicit Cable(CableOptions options = {});
    explicit Cable(Trace& trace, CableOptions options = {});
    ~Cable() override;
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    // The PC's port. These are also the entry points for a PC that is not in
    // this process (the messages of a virtual cable fed in one by one).
    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;

    // What the PC did.
    Trace& trace() { return *trace_; }
    std::uint64_t port_ops() const { return trace_->port_ops(); }
    std::uint64_t status_reads() const { return status_reads_; }
    std::uint64_t data_writes() const { return data_writes_; }
    std::uint8_t control() const { return control_; }        // last control register value
    std::uint8_t peer_lines() const { return lines_; }       // what the peer drives now

    // Leases, for a PC in another process (the virtual cable's version 2).
    // Called right after a status read: the number of port operations after
    // it during which the peer's state cannot change as long as the PC
    // writes only the data value it wrote last (and nothing to the control
    // register). Every read in them would return the value just read. 0 when
    // the next read may already see something new (the peer acts on the
    // PC's present lines at its next step, or reads carry noise).
    std::uint32_t lease() const override;
    // The PC did `reads` status reads and `writes` data writes (of its last
    // value) under the lease, in some order: the counts move on exactly as
    // those operations would have moved them, and nothing else changes.
    // No events are recorded in the trace for them.
    void pass(std::uint32_t reads, std::uint32_t writes) override;
    // Version 3's plan, right after a status read: the peer's answers to the
    // PC's next clock edges (and the start), as far as they follow from the
    // frame under way whatever the PC's data bits: it ends before a step
    // that ends the frame, checks a byte the PC has yet to send, or might
    // meet a fault, and there is none with noise, a stall or a slow peer.
    std::size_t plan(PlanStep* steps, std::size_t max) const override;

    // Frame operations, queued and carried out in order as the PC does port
    // operations. `wait` is how long the peer waits for the other side to
    // begin (the PC to answer its start request, or to start a frame).
    void queue_send(const Bytes& payload, std::uint64_t wait = DEFAULT_WAIT);
    // Sends `wire` as given after the start handshake: no header is added.
    void queue_send_raw(const Bytes& wire, std::uint64_t wait = DEFAULT_WAIT);
    void queue_receive(std::uint64_t wait = DEFAULT_WAIT);
    // Receives `count` bytes after a start, without looking at them.
    void queue_receive_raw(std::size_t count, std::uint64_t wait = DEFAULT_WAIT);
    // Lines low, for this many port operations.
    void queue_idle(std::uint64_t port_ops);
    // True while an operation is under way or queued.
    bool peer_busy() const { return current_.has_value(); }
    // True when the frame the peer sends has had every bit acknowledged and
    // only waits for the PC's clock to drop: the PC has it whole, though the
    // peer has not yet seen that the frame is over.
    bool sent_whole_now() const {
        return current_ && current_->kind == Op::Kind::send && state_ == State::tx_bit_low && bit_ == total_bits_;
    }

    // Runs `script` in its own thread, in turns with the caller: returns when
    // the script waits for its first frame operation (or ends).
    void run(Script script);
    bool script_running() const { return script_alive_; }
    // Empty, or why the last script ended early (an exception it threw).
    const std::string& script_error() const { return script_error_; }
    // Ends the run: a script still waiting is unwound and joined, an operation
    // under way is given up (and recorded), the peer falls silent.
    // The destructor does this too.
    void close();

    // What the peer received and sent, in order.
    const std::vector<Bytes>& received() const { return received_; }
    const std::vector<SentFrame>& sent() const { return sent_; }
    const std::vector<BadFrame>& bad_frames() const { return bad_frames_; }

    // Faults. Bits are counted from 0, the first bit after the start
    // handshake (bit 7 of the first sync byte), across the whole frame. A
    // fault for "the frame" applies to the frame under way in that direction,
    // or else to the next one.
    // The peer sends bit `bit` of the frame inverted.
    void flip_bit(std::size_t bit);
    // The peer reads bit `bit` of the frame it receives inverted, as a
    // disturbed PC data line would make it; the PC does not notice.
    void flip_received_bit(std::size_t bit);
    // The peer misses the PC clock edge of bit `bit` of the frame it
    // receives: it does not acknowledge it and waits for the next edge. The
    // PC times out; the peer stays in the frame until its bit time-out, so
    // whatever the PC sends before that is taken as the frame's next bits.
    void drop_ack(std::size_t bit);
    // The peer freezes its lines for `port_ops` when it reaches bit `bit` of
    // the frame, sent or received.
    void stall_at_bit(std::size_t bit, std::uint64_t port_ops);
    // The peer freezes its lines for `port_ops` from now.
    void stall(std::uint64_t port_ops);
    // Every status read carries random unused bits (all but 0x08 and 0x20).
    void set_noise(std::uint64_t seed);
    // Each bit the peer sends is flipped with probability 1/flip_one_in and
    // each PC bit's acknowledgement dropped with probability 1/drop_one_in
    // (0 turns a kind off), from a seeded generator.
    void set_random_faults(std::uint64_t seed, std::uint32_t flip_one_in, std::uint32_t drop_one_in);
    const FaultCounts& faults() const { return faults_; }

private:
    friend class Peer;

    enum class State : std::uint8_t {
        silent,
        idle,
        tx_start_low,    // waits for the PC clock low, to ask for a start
        tx_start_high,   // asked; waits for the PC's answering clock
        tx_bit_low,      // waits for the PC clock low, to put the next bit
        tx_bit_high,     // bit up; waits for the PC's acknowledgement
        rx_start,        // waits for the PC's start (clock high, data low)
        rx_start_low,    // start answered; waits for the PC clock low
        rx_bit_high,     // waits for the PC clock high with a bit
        rx_missed_low,   // missed a bit's edge; waits for the PC clock low
        rx_bit_low,      // bit acknowledged; waits for the PC clock low
    };

    struct Op {
        enum class Kind { send, receive, idle } kind;
        Bytes bytes;             // send: the wire bytes
        bool raw = false;        // receive: take raw_count bytes unchecked
        std::size_t raw_count = 0;
        std::uint64_t wait = 0;  // idle: port operations; others: wait for the start
    };

    struct Result {
        bool ok = false;
        Bytes bytes;
    };

    struct PendingStall {
        std::size_t bit;
        std::uint64_t ops;
    };

    // Whether `state` waits for a change of the PC lines `pc` (or its time-out).
    static bool waits_for_change(State state, std::uint8_t pc);
    // Whether a fault may meet the frame under way (or noise, or a stall).
    bool faults_armed() const;
    // Whether the `bytes`-th byte of the frame under way, whatever its
    // value, leaves the frame going on as before.
    bool byte_changes_nothing(std::size_t bytes) const;

    void enqueue(Op op);
    void start_next();
    void step();
    // What the peer does on the PC's lines `pc`: one change of them since its
    // last step, or with `last_look` the lines as they stand now, the only
    // look at which a wait can time out.
    void react(std::uint8_t pc, bool last_look);
    void react_sending(std::uint8_t pc, bool timed_out);
    void react_receiving(std::uint8_t pc, bool timed_out);
    // Goes on to `state` with `lines`, and a bit's time to its next change.
    void step_to(State state, std::uint8_t lines);
    void take_bit(std::uint8_t pc);
    void take_byte();
    void record_end(bool ok, std::optional<BadFrame::Reason> bad);
    void finish(bool ok, std::optional<BadFrame::Reason> bad = std::nullopt);
    bool frame_under_way(Op::Kind kind) const;
    bool take_flip(std::size_t bit);
    bool take_received_flip(std::size_t bit);
    bool take_drop(std::size_t bit);
    bool take_stall(std::size_t bit);
    std::uint64_t next_random(std::uint64_t& state);
    bool wait_over() const { return trace_->port_ops() >= deadline_; }

    // Script turns.
    Result await_result();  // script thread: hands the turn to the PC until the op ends
    void hand_to_script();  // PC thread: lets a waiting script take its turn

    std::unique_ptr<Trace> own_trace_;
    Trace* trace_;
    CableOptions options_;

    std::uint8_t pc_lines_ = 0;
    std::uint8_t control_ = 0;
    std::uint8_t lines_ = 0;
    std::uint64_t status_reads_ = 0;
    std::uint64_t data_writes_ = 0;
    std::uint32_t reads_to_step_ = 1;
    // Changes of the PC lines since the peer's last step (while it is busy).
    std::array<std::uint8_t, 8> changes_{};
    std::size_t changes_count_ = 0;

    // The operation under way and those queued after it.
    std::optional<Op> current_;
    std::deque<Op> queue_;
    State state_ = State::silent;
    std::uint64_t deadline_ = 0;
    std::size_t bit_ = 0;       // bits done in the current frame
    std::size_t total_bits_ = 0;
    std::uint8_t shift_ = 0;    // receive: the byte being assembled
    Bytes rx_bytes_;
    Result result_;

    // Faults.
    std::vector<std::size_t> flips_next_, flips_;
    std::vector<std::size_t> received_flips_next_, received_flips_;
    std::vector<std::size_t> drops_next_, drops_;
    std::optional<PendingStall> stall_next_, stall_;
    std::uint64_t stalled_until_ = 0;
    bool noise_ = false;
    std::uint64_t noise_state_ = 0;
    std::uint64_t fault_state_ = 0;
    std::uint32_t flip_one_in_ = 0;
    std::uint32_t drop_one_in_ = 0;
    FaultCounts faults_;

    std::vector<Bytes> received_;
    std::vector<SentFrame> sent_;
    std::vector<BadFrame> bad_frames_;

    // Turns between the PC side and a script: exactly one of them runs.
    enum class Turn { pc, script };
    std::mutex mutex_;
    std::condition_variable turn_changed_;
    Turn turn_ = Turn::pc;
    bool closing_ = false;
    bool script_alive_ = false;
    bool script_waiting_ = false;
    std::string script_error_;
    std::thread script_thread_;
};

// What a peer script works with. Every operation blocks the script and lets
// the PC side run until the operation is over; no two things run at once.
class Peer {
public:
    explicit Peer(Cable& cable) : cable_(cable) {}

    // Sends a frame with this payload; true when the PC took all of it.
    bool send(const Bytes& payload, std::uint64_t wait = DEFAULT_WAIT);
    bool send_code(std::uint8_t code, std::uint64_t wait = DEFAULT_WAIT) { return send(Bytes{code}, wait); }
    bool send_text(const std::string& text, std::uint64_t wait = DEFAULT_WAIT) {
        return send(Bytes(text.begin(), text.end()), wait);
    }
    // Sends `wire` after a start handshake, as given (no header added).
    bool send_raw(const Bytes& wire, std::uint64_t wait = DEFAULT_WAIT);

    // The payload of the next frame, or nothing when no frame began within
    // `wait` port operations or it was bad (see Cable::bad_frames()).
    std::optional<Bytes> receive(std::uint64_t wait = DEFAULT_WAIT);
    std::optional<Bytes> receive_raw(std::size_t count, std::uint64_t wait = DEFAULT_WAIT);
    // Receives a frame and throws ScriptFailure unless its payload is `expected`.
    void expect(const Bytes& expected, std::uint64_t wait = DEFAULT_WAIT);
    void expect_code(std::uint8_t code, std::uint64_t wait = DEFAULT_WAIT) { expect(Bytes{code}, wait); }
    // Receives a frame and throws ScriptFailure when none comes.
    Bytes expect_frame(std::uint64_t wait = DEFAULT_WAIT);

    // Keeps the lines low for this many port operations.
    void idle(std::uint64_t port_ops);

    std::uint64_t now() const { return cable_.port_ops(); }
    Cable& cable() { return cable_; }

private:
    Cable& cable_;
};

}  // namespace tov::sim
