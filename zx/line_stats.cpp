/*
 * Turns the moments when the cable's lines change into two kinds of figures: the intervals between
 * clock rises on either side, and the status reads that pass from a PC change to the Spectrum's
 * next change. Calls must come in order of time, since each compares the new lines with the stored
 * ones to find a rising edge and the two sides share one pending answer. The report only reads
 * what the calls have gathered.
 */
#include "zx/line_stats.h"

#include <cstdio>

#include "zx/machine.h"

namespace tov::zx {

void LineStats::rise(Histogram& h, std::uint64_t& last, std::uint64_t t_states) {
    // A last of 0 stands for no earlier rise. Rises at 1000, 1350 and 9000 count one interval of
    // 350; the 7650 after it is over the limit and left out, yet last still moves to 9000 for the
    // next one.
    if (last != 0 && t_states - last < BIT_INTERVAL_LIMIT) ++h[t_states - last];
    last = t_states;
    if (!risen_) first_rise_ = t_states;
    risen_ = true;
    last_rise_ = t_states;
}

void LineStats::pc_changed(std::uint64_t reads, std::uint64_t t_states, std::uint8_t lines) {
    if ((lines & LINE_CLOCK_BIT) && !(pc_lines_ & LINE_CLOCK_BIT)) rise(pc_rises_, last_pc_rise_, t_states);
    pc_lines_ = lines;
    // A change that comes before the Spectrum answered the last one starts
    // the count anew: the answer is to the PC's lines as they are now.
    waiting_ = true;
    pending_ = {0, t_states, lines, spectrum_lines_};
    pending_reads_ = reads;
}

void LineStats::spectrum_changed(std::uint64_t reads, std::uint64_t t_states, std::uint8_t lines) {
    if ((lines & LINE_CLOCK_BIT) && !(spectrum_lines_ & LINE_CLOCK_BIT))
        rise(spectrum_rises_, last_spectrum_rise_, t_states);
    spectrum_lines_ = lines;
    if (!waiting_) return;
    waiting_ = false;
    ++answers_;
    Answer a = pending_;
    a.reads = reads - pending_reads_;
    keep(slowest_, a);
    if (a.pc_lines != 0 || a.spectrum_lines != 0) keep(slowest_in_handshake_, a);
}

// Keeps the list in falling order by carrying the smaller answer down: 7 put into 9, 5, 2 swaps
// with 5, then 5 with 2, and 2 drops out. Equal counts do not swap, so the earlier answer stays
// ahead.
void LineStats::keep(std::array<Answer, SLOWEST>& slowest, Answer a) {
    for (Answer& s : slowest) {
        if (a.reads > s.reads) std::swap(a, s);
    }
}

std::uint64_t LineStats::count(const Histogram& h) {
    std::uint64_t n = 0;
    for (std::uint64_t c : h) n += c;
    return n;
}

std::uint64_t LineStats::median(const Histogram& h) {
    const std::uint64_t n = count(h);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        seen += h[i];
        // This is the lower middle: one interval of 340 and one of 350 give n = 2, and 340 is
        // returned.
        if (n != 0 && seen * 2 >= n) return i;
    }
    return 0;
}

std::string LineStats::list(const std::array<Answer, SLOWEST>& slowest) {
    std::string out;
    char item[120];
    for (const Answer& a : slowest) {
        // keep takes no answer of 0 reads, so a 0 marks an unused slot.
        if (a.reads == 0) break;
        std::snprintf(item, sizeof item, " %llu (PC lines %u, Spectrum lines %u, at T-state %llu)",
                      static_cast<unsigned long long>(a.reads), a.pc_lines, a.spectrum_lines,
                      static_cast<unsigned long long>(a.t_states));
        out += item;
    }
    return out;
}

std::string LineStats::report() const {
    char line[400];
    std::snprintf(line, sizeof line,
                  "tov-zx: clock rises: PC %llu, every %llu T-states (median); Spectrum %llu, every %llu T-states "
                  "(median); from T-state %llu to %llu\n",
                  static_cast<unsigned long long>(pc_rises()), static_cast<unsigned long long>(median_pc_rise()),
                  static_cast<unsigned long long>(spectrum_rises()),
                  static_cast<unsigned long long>(median_spectrum_rise()), static_cast<unsigned long long>(first_rise_),
                  static_cast<unsigned long long>(last_rise_));
    std::string out = line;
    std::snprintf(line, sizeof line, "tov-zx: %llu answers to the PC's lines; the slowest, in tov's status reads:",
                  static_cast<unsigned long long>(answers_));
    out += line + list(slowest_) + "\n";
    out += "tov-zx: the slowest inside a handshake:" + list(slowest_in_handshake_);
    return out + "\n";
}

}  // namespace tov::zx
