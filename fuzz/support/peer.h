// A Spectrum for fuzzing: the simulated cable with a peer that plays events
// decoded from the fuzz input and answers the PC as soon as it can.
//
// The peer never waits to be asked. Whenever it has nothing under way it
// watches the PC's data register: the PC raising its clock means a frame is
// coming, and the peer receives it; the PC putting both its lines low means
// it is listening (every listen poll does that), and the peer sends the next
// thing the input asks for. So a reply goes out at the PC's first listen
// poll, and a run costs port operations only for what the input asks for.
//
// Events, each an operation byte followed by its arguments (kind = the low
// four bits of op, modulo 12; the high four bits are flags;
// an input that runs out reads as zeros):
//   0  frame        length (a byte, +256 when op bit 7 is set), payload
//   1  code         a one-byte frame: the byte
//   2  block        number, data seed; op bits 4..7 spoil it: CRC, complement, SOH, length
//   3  header block a block 1 holding a Hobeta header: name (8), type, length (2),
//                   sectors; op bit 4 spoils the checksum, op bit 5 takes a block number byte
//   4  file         the same header fields and a data seed (sectors modulo 8 unless
//                   op bit 5 is set; op bit 4 spoils the checksum): the peer sends that
//                   image as a Spectrum does, block by block as the PC asks
//                   ('C' block 1, ACK the next, NAK the same), then EOT, until
//                   the PC acknowledges the EOT
//   5  silence      the peer says nothing for (byte + 1) * 8192 port operations (it
//                   still takes the frames the PC sends)
//   6  flip         bit (a word) of the next frame sent is inverted
//   7  drop         the acknowledgement of bit (a word) of the next frame received is missed
//   8  stall        at bit (byte * 8) of the next frame the lines freeze for (byte + 1) * 1024 operations
//   9  receiver     for the next byte + 1 replies, answer as a Spectrum receiving a batch
//                   does: SYN to an announcement, 'C' when ready, ACK a sound block or
//                   EOT, NAK a damaged block
//   10 raw          length (as for frame), then the bytes sent after the start as given
//   11 error        the two-byte frame [ETB, byte]
//
// Bounds. When the events are used up, or the run has taken more than its
// budget of port operations, the peer breaks off: it answers every listen
// with CAN and takes every frame, which ends every exchange of the PC within
// a few frames. A run that goes on past the hard limit after that is a hang
// and aborts with a message, which the fuzzer reports as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/input.h"
#include "host/host.h"
#include "link/frame.h"
#include "sim/cable.h"
#include "sim/trace.h"

namespace tov::fuzz {

using sim::Bytes;

// Port operations before the peer breaks off, and the most a run may take.
inline constexpr std::uint64_t PEER_BUDGET = 12'000'000;
inline constexpr std::uint64_t PEER_HARD_LIMIT = PEER_BUDGET + 16'000'000;

// True when `payload` is a block frame whose complement and CRC hold.
bool is_sound_block(const Bytes& payload);

// The frame as the PC reads it from `wire` (the bytes after the start): its
// payload when the wire is exactly one well-formed frame, else nothing.
std::optional<Bytes> frame_payload(const Bytes& wire);

class FuzzPeer : public host::Port {
public:
    // The events are read from `input` as they are needed.
    FuzzPeer(sim::Trace& trace, Input& input);

    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    std::uint8_t read_status() override;

    // Each frame the PC sent and the peer received whole, as it arrives.
    std::function<void(const Bytes& payload)> on_received;
    // Each frame the PC received whole from the peer (its payload as the PC got it).
    std::function<void(const Bytes& payload)> on_taken;
    // The PC's two frame buffers, which the peer looks at to tell what the
    // PC meant to send and what it took; set before the core runs.
    void watch(const Frame& rx, const Frame& tx) {
        rx_ = &rx;
        tx_ = &tx;
    }

    // In on_taken: the one-byte code that the PC's tx frame held while the
    // frame came in (the code it answers), or -1 when it held no code.
    int code_answered() const { return code_before_; }

    // Lets the peer take in the PC's last line changes and end the frame
    // under way (it moves only at status reads); call when the core returned.
    void settle();

    bool broke_off() const { return broke_off_; }
    // How many frames the peer has sent that the batch receiver did not
    // choose (the events' own frames, silences and the break-off included).
    std::uint64_t free_replies() const { return free_replies_; }
    // The image that a file event is sending now, or nullptr.
    const Bytes* sending_image() const { return sender_ ? &sender_->image : nullptr; }
    std::uint64_t port_ops() const { return trace_.port_ops(); }
    // Whether any line fault (flip, drop, stall) was asked for.
    bool line_faults() const { return line_faults_; }
    const sim::Cable& cable() const { return cable_; }
    // With TOV_FUZZ_SHOW set: every frame both ways, in the order they ended.
    const std::vector<std::string>& log() const { return log_; }

private:
    struct Sender {
        Bytes image;
        std::size_t blocks = 0;  // S + 1
        std::size_t last = 0;    // the block last sent, 0 for none, blocks + 1 for EOT
        bool eot_acked = false;
    };

    void decide();
    // Plays one event of the input (its operation byte `op`): true when the
    // peer spoke or fell silent, false when the next event follows at once.
    bool play_event(std::uint8_t op);
    Bytes spoiled_block(std::uint8_t op);
    Bytes header_block(std::uint8_t op);
    // Takes up a file event: the sender sends its image as the PC asks.
    void start_file(std::uint8_t op);
    void speak(const Bytes& payload);
    void speak_raw(Bytes wire);
    bool sender_turn();
    bool receiver_turn();
    void notice();
    int code_in_tx_frame() const { return tx_->length == 1 ? tx_->payload[0] : -1; }

    sim::Trace& trace_;
    sim::Cable cable_;
    Input& input_;
    bool broke_off_ = false;
    std::uint64_t free_replies_ = 0;
    std::uint64_t silent_until_ = 0;  // the peer says nothing before this many port operations
    bool line_faults_ = false;
    std::vector<std::size_t> flips_;  // bits of the next frame to invert

    std::optional<Sender> sender_;
    int receiver_replies_ = 0;
    bool receiver_ready_ = false;  // the receiver has answered and asks with 'C' next
    Bytes receiver_last_reply_;

    const Frame* rx_ = nullptr;
    const Frame* tx_ = nullptr;
    Bytes sending_;         // the tx frame as the PC began its latest frame
    int code_before_ = -1;  // the code in the tx frame at the PC's previous port operation
    bool keep_log_ = false;
    std::vector<std::string> log_;

    Bytes last_received_;
    bool received_new_ = false;
    std::size_t seen_sent_ = 0;
    std::size_t seen_received_ = 0;
};

}  // namespace tov::fuzz
