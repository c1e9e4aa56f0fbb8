/*
 * Answers the peer's 'C' with the closing blanks; if await_ready fails, no blank goes out and "end
 * transmit" is not logged.
 */
#include "server/batch.h"

#include "host/host.h"
#include "link/frame.h"
#include "protocol/codes.h"
#include "protocol/log.h"
#include "protocol/reply.h"

namespace tov {

namespace {
constexpr int END_BLANKS = 3;
constexpr std::uint16_t END_BLANK_PAUSE_MS = 50;
}  // namespace

std::int16_t end_batch() {
    if (await_ready() != 0) return 1;
    for (int i = 0; i < END_BLANKS; ++i) {
        // The pause precedes each blank, the first included.
        host::clock().delay_ms(END_BLANK_PAUSE_MS);
        send_code(BLANK);
    }
    log_note("end transmit");
    return 0;
}

}  // namespace tov
