// The frame receiver fed with arbitrary line behaviour: every input byte is
// the next value the PC reads from the status register, noise bits and all;
// after the last one the line lies quiet. receive_frame is called again and
// again until the values are used up.
//
// Run time: a call reads at most one status value per poll, and the quiet
// line after the input ends its wait within one clock wait, so an input of
// n bytes costs at most about n + POLL_LIMIT reads per call.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/support/mem_files.h"
#include "fuzz/support/world.h"
#include "link/frame.h"
#include "link/line.h"
#include "sim/doubles/doubles.h"

namespace {
constexpr std::uint8_t CANARY = 0xA5;
// The most status reads one attempt can take: a full listen window, then
// every bit of the longest frame with two clock waits and the data read.
constexpr std::uint64_t MOST_READS_PER_ATTEMPT =
    2ull * tov::START_POLLS + (4ull + tov::MAX_PAYLOAD) * 8 * (2ull * tov::POLL_LIMIT + 1);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tov;
    fuzz::QuietTrace trace;
    sim::ScriptedPort port(trace, std::vector<std::uint8_t>(data, data + size), 0);
    sim::SimClock clock(trace);
    Line line(port, clock);
    Frame rx_frame{};

    for (std::size_t call = 0; call <= size && (call == 0 || port.statuses_left() > 0); ++call) {
        rx_frame.length = 0x7777;
        rx_frame.payload.fill(CANARY);
        std::uint64_t before = port.status_reads();
        const bool got = receive_frame(line, rx_frame);
        std::uint64_t reads = port.status_reads() - before;
        if (reads > MOST_READS_PER_ATTEMPT) fuzz::violation("one receive attempt read too often", std::to_string(reads));
        if (got) {
            if (rx_frame.length > MAX_PAYLOAD) fuzz::violation("a frame longer than the largest was taken");
            if (rx_frame.payload[rx_frame.length] != 0) fuzz::violation("a received frame lacks its NUL");
        } else if (rx_frame.length != 0x7777 && rx_frame.length > MAX_PAYLOAD) {
            // A length that does not fit is refused before any payload byte is stored.
            for (std::uint8_t b : rx_frame.payload) {
                if (b != CANARY) fuzz::violation("payload stored for a frame that was refused for its length");
            }
        }
    }
    return 0;
}
