#include "host/ports/cable_transport.h"

#include <ctime>

#include "host/base/end.h"

namespace tov::host {

long CableWatch::now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool CableWatch::unplugs(long begun, bool& noticed) {
    if (unplugged_) return true;
    // The first slice was spent in the send or receive that gave up.
    if (!noticed && now_ms() - begun + WAIT_SLICE_MS >= PEER_WAIT_NOTICE_MS) {
        noticed = true;
        write_stderr("tov: waiting for the peer at " + name_ + ": no answer for " +
                     std::to_string(PEER_WAIT_NOTICE_MS / 1000) + " s (" +
                     // Unattended, no key is watched: a signal ends tov.
                     (keys_.fd >= 0 ? "the space key or Ctrl-C ends tov" : "SIGTERM ends tov") + ")\n");
    }
    if (keys_.check == nullptr || keys_.check(keys_.context) != KeyState::end_key) return false;
    unplugged_ = true;
    return true;
}

int CableWatch::key_fd() const {
    const KeyState keys = keys_.check != nullptr ? keys_.check(keys_.context) : KeyState::no_input;
    return keys == KeyState::none ? keys_.fd : -1;
}

}  // namespace tov::host
