/*
 * Runs the peer and tov side by side and copies how each ended and what it printed into one
 * PeerSession.
 */
#include "support/peer_session.h"

namespace tov::test {

std::string PeerSession::both() const {
    return "\n--- tov:\n" + tov_out + tov_err + "\n--- tov-peer:\n" + peer_out + peer_err;
}

PeerSession run_peer_session(const std::string& peer_dir, const std::vector<std::string>& peer_args,
                             const std::string& tov_dir, const std::vector<std::string>& tov_args,
                             const std::vector<std::string>& environment) {
    PeerSession r;
    ChildProcess peer(BUILT_PEER, peer_args, environment, peer_dir);
    // If this text does not come in time, tov is not started and r.tov keeps ended == false; the
    // peer is still waited for.
    if (peer.wait_for_stdout("listening on")) {
        ChildProcess tov(BUILT_TOV, tov_args, environment, tov_dir);
        r.tov = tov.wait(PEER_SESSION_WAIT_MS);
        r.tov_out = tov.out();
        r.tov_err = tov.err();
    }
    r.peer = peer.wait(PEER_SESSION_WAIT_MS);
    r.peer_out = peer.out();
    r.peer_err = peer.err();
    return r;
}

}  // namespace tov::test
