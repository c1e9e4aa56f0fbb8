// Reads the bridge's serial messages (bridge_protocol.h) out of a stream
// of bytes, for tov's bridge port and the co-simulation: a byte at a time,
// a message whole and checked, or nothing. A damaged message is dropped and
// the search for the next mark goes on from the byte after its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bridge/bridge_protocol.h"

namespace tov::bridge {

struct Message {
    std::uint8_t type = 0;
    std::uint8_t seq = 0;
    std::uint8_t boot = 0;
    std::uint16_t length = 0;
    std::array<std::uint8_t, MSG_MAX_PAYLOAD> payload{};
};

class MessageReader {
public:
    // Takes one byte; true when it completed a sound message, now in message().
    bool take(std::uint8_t byte) {
        if (count_ == bytes_.size()) drop();
        bytes_[count_++] = byte;
        for (;;) {
            const int state = check();
            if (state == 0) return false;
            if (state == 1) {
                count_ = 0;
                return true;
            }
            drop();
        }
    }
    const Message& message() const { return message_; }
    // Messages found damaged (or cut short by the next mark) so far.
    std::uint64_t damaged() const { return damaged_; }

private:
    // Drops the first byte and everything up to the next mark.
    void drop() {
        if (count_ > 0 && bytes_[0] == MSG_MARK) ++damaged_;
        std::size_t from = 1;
        while (from < count_ && bytes_[from] != MSG_MARK) ++from;
        for (std::size_t i = from; i < count_; ++i) bytes_[i - from] = bytes_[i];
        count_ = from < count_ ? count_ - from : 0;
    }
    // 0: more bytes needed; 1: a sound message; 2: not a message.
    int check() {
        if (count_ == 0) return 0;
        if (bytes_[0] != MSG_MARK) return 2;
        if (count_ < MSG_HEADER) return 0;
        const std::uint16_t length = static_cast<std::uint16_t>(bytes_[4] | bytes_[5] << 8);
        if (length > MSG_MAX_PAYLOAD) return 2;
        const std::size_t whole = MSG_HEADER + std::size_t{length} + MSG_TRAILER;
        if (count_ < whole) return 0;
        std::uint16_t crc = 0xFFFF;
        for (std::size_t i = 1; i < MSG_HEADER + std::size_t{length}; ++i) crc = bridge_crc_step(crc, bytes_[i]);
        if (bytes_[whole - 2] != (crc >> 8) || bytes_[whole - 1] != (crc & 0xFF)) return 2;
        message_.type = bytes_[1];
        message_.seq = bytes_[2];
        message_.boot = bytes_[3];
        message_.length = length;
        for (std::size_t i = 0; i < length; ++i) message_.payload[i] = bytes_[MSG_HEADER + i];
        return 1;
    }

    std::array<std::uint8_t, MSG_MAX> bytes_{};
    std::size_t count_ = 0;
    Message message_;
    std::uint64_t damaged_ = 0;
};

// A whole message, ready to go: MSG_HEADER + length + MSG_TRAILER bytes into `out`.
inline std::size_t encode_message(std::uint8_t type, std::uint8_t seq, const std::uint8_t* payload, std::uint16_t length,
                                  std::uint8_t* out) {
    out[0] = MSG_MARK;
    out[1] = type;
    out[2] = seq;
    out[3] = 0;
    out[4] = static_cast<std::uint8_t>(length & 0xFF);
    out[5] = static_cast<std::uint8_t>(length >> 8);
    for (std::uint16_t i = 0; i < length; ++i) out[MSG_HEADER + i] = payload[i];
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 1; i < MSG_HEADER + std::size_t{length}; ++i) crc = bridge_crc_step(crc, out[i]);
    out[MSG_HEADER + length] = static_cast<std::uint8_t>(crc >> 8);
    out[MSG_HEADER + length + 1] = static_cast<std::uint8_t>(crc & 0xFF);
    return MSG_HEADER + std::size_t{length} + MSG_TRAILER;
}

}  // namespace tov::bridge
