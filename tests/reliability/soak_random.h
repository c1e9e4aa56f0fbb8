// A small seeded generator (splitmix64), the same on every machine.
#pragma once

#include <cstdint>

namespace tov::soak {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 to n - 1; n > 0.
    unsigned below(std::uint64_t n) { return static_cast<unsigned>(next() % n); }
    std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }
    // True with a chance of `per_mille` in a thousand.
    bool chance(unsigned per_mille) { return per_mille != 0 && below(1000) < per_mille; }

private:
    std::uint64_t state_;
};

}  // namespace tov::soak
