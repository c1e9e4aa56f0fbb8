#include "fuzz/support/peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "link/frame.h"
#include "sim/zx_exchanges.h"

namespace tov::fuzz {

namespace {
constexpr std::uint8_t PC_CLOCK_LINE = 0x02;
// How long the peer waits for the PC to take up a frame operation: longer
// than one of the PC's clock waits, so a PC that was busy sending still
// meets the peer's frame when it listens again.
constexpr std::uint64_t OPERATION_WAIT = 25'000;
// How long the peer waits for each line change inside a frame.
constexpr std::uint64_t BIT_TIMEOUT = 5'000;
constexpr std::uint64_t SILENCE_UNIT = 8'192;
constexpr std::uint64_t STALL_UNIT = 1'024;
constexpr std::size_t SECTOR = 256;
constexpr std::size_t HEADER = 17;
constexpr std::size_t BLOCK = 261;
constexpr int EVENT_KINDS = 12;

Bytes data_pattern(std::uint8_t seed) {
    Bytes d(SECTOR);
    for (std::size_t i = 0; i < SECTOR; ++i) d[i] = static_cast<std::uint8_t>(seed * 7 + i * (seed | 1));
    return d;
}

// The 17 header bytes from the input: name, type, length, sectors; a valid
// checksum unless `spoil`.
Bytes read_header(Input& in, bool spoil) {
    Bytes h(HEADER, 0);
    for (std::size_t i = 0; i < 8; ++i) h[i] = in.byte();
    h[8] = in.byte();
    std::uint16_t length = in.word();
    h[11] = static_cast<std::uint8_t>(length);
    h[12] = static_cast<std::uint8_t>(length >> 8);
    h[14] = in.byte();
    std::uint16_t sum = static_cast<std::uint16_t>(sim::header_checksum(h.data()) + (spoil ? 1 : 0));
    h[15] = static_cast<std::uint8_t>(sum);
    h[16] = static_cast<std::uint8_t>(sum >> 8);
    return h;
}

std::size_t frame_length(Input& in, std::uint8_t op) { return in.byte() + ((op & 0x80) != 0 ? 256u : 0u); }
}  // namespace

bool is_sound_block(const Bytes& p) {
    if (p.size() != BLOCK || p[0] != sim::P_SOH || (p[1] ^ p[2]) != 0xFF) return false;
    return sim::crc16(p.data() + 3, SECTOR) == (p[259] << 8 | p[260]);
}

std::optional<Bytes> frame_payload(const Bytes& wire) {
    if (wire.size() < sim::FRAME_HEADER || wire[0] != sim::FRAME_SYNC_1 || wire[1] != sim::FRAME_SYNC_2) {
        return std::nullopt;
    }
    std::size_t length = wire[2] | (std::size_t{wire[3]} << 8);
    if (length > sim::FRAME_MAX_PAYLOAD || wire.size() != sim::FRAME_HEADER + length) return std::nullopt;
    return Bytes(wire.begin() + sim::FRAME_HEADER, wire.end());
}

FuzzPeer::FuzzPeer(sim::Trace& trace, Input& input)
    : trace_(trace), cable_(trace, sim::CableOptions{1, BIT_TIMEOUT}), input_(input),
      keep_log_(std::getenv("TOV_FUZZ_SHOW") != nullptr) {}

void FuzzPeer::write_control(std::uint8_t value) { cable_.write_control(value); }

void FuzzPeer::write_data(std::uint8_t value) {
    if (!cable_.peer_busy()) {
        if ((value & PC_CLOCK_LINE) != 0) {
            // The PC begins a frame: what it means to send is in its tx frame now.
            sending_.assign(tx_->payload.begin(), tx_->payload.begin() + std::min<std::size_t>(tx_->length, 262));
            cable_.queue_receive(OPERATION_WAIT);
        } else if (value == 0) {
            decide();
        }
    }
    cable_.write_data(value);
    code_before_ = code_in_tx_frame();
}

std::uint8_t FuzzPeer::read_status() {
    if (trace_.port_ops() > PEER_HARD_LIMIT) {
        std::fprintf(stderr, "fuzz peer: the PC has not finished after %llu port operations\n",
                     static_cast<unsigned long long>(trace_.port_ops()));
        std::abort();
    }
    std::uint8_t status = cable_.read_status();
    notice();
    code_before_ = code_in_tx_frame();
    return status;
}

void FuzzPeer::settle() {
    constexpr int SETTLE_READS = 4;
    for (int i = 0; i < SETTLE_READS && cable_.peer_busy(); ++i) cable_.read_status();
    notice();
}

// Hands each finished frame operation to the hooks, in order.
void FuzzPeer::notice() {
    const auto& received = cable_.received();
    for (; seen_received_ < received.size(); ++seen_received_) {
        last_received_ = received[seen_received_];
        received_new_ = true;
        if (keep_log_) log_.push_back("@" + std::to_string(trace_.port_ops()) + " PC sent   " + sim::hex(last_received_).substr(0, 48));
        if (sender_ && !last_received_.empty() && last_received_[0] == sim::P_ACK && sender_->last > sender_->blocks) {
            sender_->eot_acked = true;
        }
        // After a time-out inside a frame the peer may take PC line changes
        // that belong to no frame for bits; a frame counts as sent by the PC
        // when it is what the tx frame held as the PC began to send.
        bool sent_by_pc = last_received_ == sending_;
        if (on_received && sent_by_pc) on_received(last_received_);
    }
    const auto& sent = cable_.sent();
    for (; seen_sent_ < sent.size(); ++seen_sent_) {
        std::optional<Bytes> payload = sent[seen_sent_].taken ? frame_payload(sent[seen_sent_].wire) : std::nullopt;
        // Every bit acknowledged is not yet a frame received: after a time-out
        // inside a frame the PC may have taken the rest of it for a start and
        // bits of another frame. The frame counts when the rx frame holds it
        // now, at the PC's first status read after its last bit.
        if (payload && !(rx_->length == payload->size() &&
                         std::equal(payload->begin(), payload->end(), rx_->payload.begin()))) {
            payload.reset();
        }
        if (keep_log_) {
            log_.push_back("@" + std::to_string(trace_.port_ops()) + " peer sent " + sim::hex(sent[seen_sent_].wire).substr(0, 48) +
                           (payload ? "" : sent[seen_sent_].taken ? " (all bits taken, not received)" : " (not taken)"));
        }
        if (payload && on_taken) on_taken(*payload);
    }
}

void FuzzPeer::speak(const Bytes& payload) { speak_raw(sim::frame_bytes(payload)); }

void FuzzPeer::speak_raw(Bytes wire) {
    for (std::size_t bit : flips_) {
        if (bit / 8 < wire.size()) wire[bit / 8] = static_cast<std::uint8_t>(wire[bit / 8] ^ (0x80 >> (bit % 8)));
    }
    flips_.clear();
    cable_.queue_send_raw(wire, OPERATION_WAIT);
}

// The file sender's next frame, or false when its file is done.
bool FuzzPeer::sender_turn() {
    Sender& s = *sender_;
    if (s.eot_acked) {
        sender_.reset();
        return false;
    }
    std::uint8_t asked = received_new_ && last_received_.size() == 1 ? last_received_[0] : 0;
    if (asked == sim::P_C) {
        s.last = 1;
    } else if (asked == sim::P_ACK) {
        s.last = s.last + 1 > s.blocks + 1 ? s.blocks + 1 : s.last + 1;
    } else if (s.last == 0) {
        s.last = 1;  // NAK or anything else: the same again, or block 1 to begin
    }
    received_new_ = false;
    if (s.last > s.blocks) {
        speak(Bytes{sim::P_EOT});
        return true;
    }
    Bytes data(SECTOR, 0);
    std::size_t from = (s.last - 1) * SECTOR;
    for (std::size_t i = 0; i < SECTOR && from + i < s.image.size(); ++i) data[i] = s.image[from + i];
    speak(sim::block_frame(static_cast<std::uint8_t>(s.last), data.data()));
    return true;
}

// The batch receiver's next reply, or false when it has none.
bool FuzzPeer::receiver_turn() {
    if (receiver_replies_ <= 0) return false;
    --receiver_replies_;
    Bytes reply;
    if (receiver_ready_) {
        reply = {sim::P_C};
        receiver_ready_ = false;
    } else if (!received_new_) {
        reply = receiver_last_reply_;  // asked nothing new: ask again
    } else if (last_received_.size() == 5 && last_received_[0] == sim::P_ESC) {
        reply = {sim::P_SYN};
        receiver_ready_ = true;
    } else if (last_received_.size() == BLOCK) {
        reply = {is_sound_block(last_received_) ? sim::P_ACK : sim::P_NAK};
    } else if (last_received_ == Bytes{sim::P_EOT}) {
        reply = {sim::P_ACK};
        receiver_ready_ = true;
    }
    received_new_ = false;
    if (reply.empty()) {
        receiver_replies_ = 0;
        return false;
    }
    receiver_last_reply_ = reply;
    speak(reply);
    return true;
}

// The PC listens and the peer is free: send what the input asks for next.
void FuzzPeer::decide() {
    if (trace_.port_ops() < silent_until_) return;
    if (!broke_off_ && trace_.port_ops() > PEER_BUDGET) broke_off_ = true;
    while (!broke_off_) {
        if (sender_ && sender_turn()) return;
        if (receiver_turn()) return;
        ++free_replies_;  // from here on the input speaks, not the receiver
        if (input_.empty()) {
            broke_off_ = true;
            break;
        }
        if (play_event(input_.byte())) return;
    }
    speak(Bytes{sim::P_CAN});
}

bool FuzzPeer::play_event(std::uint8_t op) {
    switch ((op & 0x0F) % EVENT_KINDS) {
        case 0: speak(input_.bytes(frame_length(input_, op))); return true;
        case 1: speak(Bytes{input_.byte()}); return true;
        case 2: speak(spoiled_block(op)); return true;
        case 3: speak(header_block(op)); return true;
        case 4: start_file(op); return false;
        case 5: silent_until_ = trace_.port_ops() + (input_.byte() + 1u) * SILENCE_UNIT; return true;
        case 6:
            flips_.push_back(input_.word() % (8 * (sim::FRAME_HEADER + 512)));
            line_faults_ = true;
            return false;
        case 7:
            cable_.drop_ack(input_.word() % (8 * (sim::FRAME_HEADER + sim::FRAME_MAX_PAYLOAD)));
            line_faults_ = true;
            return false;
        case 8: {
            std::size_t bit = input_.byte() * 8u;
            cable_.stall_at_bit(bit, (input_.byte() + 1u) * STALL_UNIT);
            line_faults_ = true;
            return false;
        }
        case 9:
            receiver_replies_ = input_.byte() + 1;
            receiver_ready_ = false;
            receiver_last_reply_.clear();
            return false;
        case 10: speak_raw(input_.bytes(frame_length(input_, op))); return true;
        case 11: speak(Bytes{sim::P_ETB, input_.byte()}); return true;
    }
    return false;
}

Bytes FuzzPeer::spoiled_block(std::uint8_t op) {
    std::uint8_t number = input_.byte();
    Bytes data = data_pattern(input_.byte());
    Bytes f = sim::block_frame(number, data.data());
    if ((op & 0x10) != 0) f[260] = static_cast<std::uint8_t>(f[260] ^ 0x01);
    if ((op & 0x20) != 0) f[2] = static_cast<std::uint8_t>(f[2] ^ 0x10);
    if ((op & 0x40) != 0) f[0] = sim::P_EOT;
    if ((op & 0x80) != 0) f.pop_back();
    return f;
}

Bytes FuzzPeer::header_block(std::uint8_t op) {
    Bytes header = read_header(input_, (op & 0x10) != 0);
    std::uint8_t number = (op & 0x20) != 0 ? input_.byte() : 1;
    Bytes data(SECTOR, 0);
    std::copy(header.begin(), header.end(), data.begin());
    return sim::block_frame(number, data.data());
}

void FuzzPeer::start_file(std::uint8_t op) {
    Bytes header = read_header(input_, (op & 0x10) != 0);
    // Long files cost many port operations: only with op bit 5.
    if ((op & 0x20) == 0) {
        header[14] = static_cast<std::uint8_t>(header[14] % 8);
        std::uint16_t sum = sim::header_checksum(header.data());
        header[15] = static_cast<std::uint8_t>(sum + ((op & 0x10) != 0 ? 1 : 0));
        header[16] = static_cast<std::uint8_t>((sum + ((op & 0x10) != 0 ? 1 : 0)) >> 8);
    }
    Bytes sector = data_pattern(input_.byte());
    Sender s;
    std::size_t sectors = header[14];
    s.image = header;
    for (std::size_t k = 0; k < sectors; ++k) s.image.insert(s.image.end(), sector.begin(), sector.end());
    s.blocks = sectors + 1;
    sender_ = std::move(s);
    received_new_ = true;  // the PC's last code asks for block 1
    if (!last_received_.empty() && last_received_[0] != sim::P_C) received_new_ = false;
}

}  // namespace tov::fuzz
