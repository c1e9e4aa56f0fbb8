/*
 * Closes a batch by answering the peer's request for another file with blanks.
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

bool end_batch(ProtocolSession& s) {
    if (!await_ready(s)) return false;
    for (int i = 0; i < END_BLANKS; ++i) {
        s.clock.delay_ms(END_BLANK_PAUSE_MS);
        // A blank that cannot be sent is not repeated and does not change the result.
        send_code(s, BLANK);
    }
    log_note(s, "end transmit");
    return true;
}

}  // namespace tov
