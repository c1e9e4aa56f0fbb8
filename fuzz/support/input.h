// Reading a fuzz input: every read succeeds, an input that has run out gives
// zeros, so that any byte string decodes to some run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tov::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return next_ >= size_; }
    std::size_t left() const { return empty() ? 0 : size_ - next_; }

    std::uint8_t byte() { return empty() ? 0 : data_[next_++]; }
    std::uint16_t word() {
        std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
    // Up to `count` bytes, fewer when the input runs out.
    std::vector<std::uint8_t> bytes(std::size_t count) {
        if (count > left()) count = left();
        std::vector<std::uint8_t> out(data_ + next_, data_ + next_ + count);
        next_ += count;
        return out;
    }
    // Everything not yet read.
    std::vector<std::uint8_t> rest() { return bytes(left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_ = 0;
};

}  // namespace tov::fuzz
