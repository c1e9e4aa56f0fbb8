// One session of the built programs: tov-peer started first in its own
// directory (it says when its socket is there), then tov in another, both
// run to their ends.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace tov::test {

inline const std::string BUILT_TOV = TOV_BINARY_DIR "/tov";
inline const std::string BUILT_PEER = TOV_BINARY_DIR "/tov-peer";
// A session's bound: generous, for a loaded machine under the sanitizers.
inline constexpr int PEER_SESSION_WAIT_MS = 300'000;

struct PeerSession {
    ChildEnd tov;
    ChildEnd peer;
    std::string tov_out, tov_err, peer_out, peer_err;
    // For messages: both sides' outputs.
    std::string both() const;
};

// tov-peer with `peer_args` (its --listen=SOCKET among them) in `peer_dir`,
// then tov with `tov_args` in `tov_dir`; `environment` for both.
PeerSession run_peer_session(const std::string& peer_dir, const std::vector<std::string>& peer_args,
                             const std::string& tov_dir, const std::vector<std::string>& tov_args,
                             const std::vector<std::string>& environment);

}  // namespace tov::test
