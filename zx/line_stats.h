// What the cable's lines did in a run, for the figures: how often each
// side's clock rose (the bit time of a transfer, one rise per bit), and how
// long the Spectrum took to answer each change of the PC's lines, counted
// in tov's status reads, the unit of tov's waits (10,000 reads before a
// clock wait gives up).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tov::zx {

// Intervals of up to this many T-states are kept one by one; longer ones
// count as gaps between bits.
inline constexpr std::size_t BIT_INTERVAL_LIMIT = 4096;

class LineStats {
public:
    // The PC's lines changed to `lines` at this read count and T-state.
    void pc_changed(std::uint64_t reads, std::uint64_t t_states, std::uint8_t lines);
    // The Spectrum's lines changed to `lines`.
    void spectrum_changed(std::uint64_t reads, std::uint64_t t_states, std::uint8_t lines);

    struct Answer {
        std::uint64_t reads = 0;          // tov's status reads from the PC's change to the answer
        std::uint64_t t_states = 0;       // when the PC's change came
        std::uint8_t pc_lines = 0;        // what the PC's lines changed to
        std::uint8_t spectrum_lines = 0;  // the Spectrum's lines then
    };
    static constexpr std::size_t SLOWEST = 3;
    // The slowest answers, slowest first: of all, and of those inside a
    // handshake, where a line of either side was up, so that tov waits for
    // the answer with a clock wait. (Both lines low is also the gap between
    // two frames, where tov waits for a start request in listen windows.)
    const std::array<Answer, SLOWEST>& slowest() const { return slowest_; }
    const std::array<Answer, SLOWEST>& slowest_in_handshake() const { return slowest_in_handshake_; }
    std::uint64_t answers() const { return answers_; }
    // The median interval between rises of the PC's clock, of the
    // Spectrum's clock, in T-states (0: none), and how many there were.
    std::uint64_t median_pc_rise() const { return median(pc_rises_); }
    std::uint64_t median_spectrum_rise() const { return median(spectrum_rises_); }
    std::uint64_t pc_rises() const { return count(pc_rises_); }
    std::uint64_t spectrum_rises() const { return count(spectrum_rises_); }
    // When the first and the last rise of either clock came.
    std::uint64_t first_rise() const { return first_rise_; }
    std::uint64_t last_rise() const { return last_rise_; }
    // Lines for tov-zx's report.
    std::string report() const;

private:
    using Histogram = std::array<std::uint64_t, BIT_INTERVAL_LIMIT>;
    static std::uint64_t median(const Histogram& h);
    static std::uint64_t count(const Histogram& h);
    void rise(Histogram& h, std::uint64_t& last, std::uint64_t t_states);
    static void keep(std::array<Answer, SLOWEST>& slowest, Answer a);
    static std::string list(const std::array<Answer, SLOWEST>& slowest);

    Histogram pc_rises_{};
    Histogram spectrum_rises_{};
    std::uint64_t last_pc_rise_ = 0, last_spectrum_rise_ = 0;
    std::uint64_t first_rise_ = 0, last_rise_ = 0;
    bool risen_ = false;
    std::uint8_t pc_lines_ = 0, spectrum_lines_ = 0;
    bool waiting_ = false;  // a PC change not answered yet
    Answer pending_;
    std::uint64_t pending_reads_ = 0;
    std::array<Answer, SLOWEST> slowest_{};
    std::array<Answer, SLOWEST> slowest_in_handshake_{};
    std::uint64_t answers_ = 0;
};

}  // namespace tov::zx
