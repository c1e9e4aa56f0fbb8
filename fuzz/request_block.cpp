// request_block with arbitrary replies. The input: the expected block number,
// a byte of options (bit 0: the last call waits for EOT; bits 1-2: up to
// three more calls, each for the next number, as a receiver counts), then the
// peer's events (fuzz/support/peer.h).
//
// Run time: the fuzz peer answers at the PC's first listen poll and breaks
// off with CAN once its events or its budget of port operations are used up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/world.h"
#include "link/frame.h"
#include "protocol/block.h"
#include "protocol/codes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tov;
    fuzz::Input in(data, size);
    std::uint8_t first = in.byte();
    std::uint8_t options = in.byte();
    fuzz::World world(in);

    // The codes the PC sends in one call, as the peer receives them.
    std::int16_t expected = 0;
    bool in_call = false;
    world.peer.on_received = [&](const fuzz::Bytes& f) {
        if (!in_call || f.size() != 1 || f[0] == CAN) return;
        bool allowed = expected == 1 ? f[0] == CODE_C : (f[0] == ACK || f[0] == NAK);
        if (!allowed) fuzz::violation("request_block sent a code that does not ask for its block", std::to_string(f[0]));
    };

    int calls = 1 + ((options >> 1) & 3);
    std::int16_t n = first;
    for (int call = 0; call < calls; ++call) {
        if ((options & 1) != 0 && call == calls - 1) n = EXPECT_EOT;
        expected = n;
        std::size_t log_before = world.console.output().size();
        in_call = true;
        const bool got = request_block(world.session, n);
        world.peer.settle();
        in_call = false;
        const Frame& rx = world.session.rx;
        const auto& p = rx.payload;
        if (got && n == EXPECT_EOT) {
            if (p[0] != EOT) fuzz::violation("EOT reported without an EOT");
        } else if (got) {
            fuzz::Bytes block(p.begin(), p.begin() + BLOCK_FRAME_LENGTH);
            if (rx.length != BLOCK_FRAME_LENGTH || !fuzz::is_sound_block(block)) {
                fuzz::violation("a block was accepted that is not sound");
            }
            if (p[1] != static_cast<std::uint8_t>(n)) fuzz::violation("a block of another number was accepted");
        } else {
            std::string log = world.console.output().substr(log_before);
            bool reported = log.find(" Break") != std::string::npos || log.find(" error") != std::string::npos ||
                            log.find(" End receive") != std::string::npos;
            if (!reported) fuzz::violation("request_block failed without a report");
            return 0;
        }
        if (n == EXPECT_EOT) return 0;
        n = static_cast<std::int16_t>((n + 1) % 256);
    }
    return 0;
}
