// The peer's end of the virtual cable: a Unix-domain socket on which the
// peer listens for tov. Each of tov's messages is handed to the simulated
// cable ('D' v: write_data, 'C' v: write_control, 'S' 0: read_status, whose
// value goes back as the answer), so the simulated Spectrum stands behind
// the socket. A session that begins with 'V' 2 speaks version 2: each answer
// carries the lease that the cable's state grants, and tov's 'U' reports of
// the operations it did under a lease move the cable on by them. A session
// that begins with 'V' 3 carries the same messages through shared memory
// (sim/peer_ring.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/ports/unix_port.h"
#include "sim/cable.h"
#include "sim/cable_messages.h"

namespace tov::sim {

// How a served connection ended.
enum class CableEnd {
    tov_closed,    // tov closed its end at a message boundary (or reset it)
    peer_done,     // the stop test said the peer is done
    silent,        // tov sent nothing for the silence limit
    broken,        // a malformed message or a socket error; see CableListener::error()
};

struct CableStats {
    int version = 1;                 // the protocol tov spoke
    std::uint64_t messages = 0;
    std::uint64_t port_ops = 0;      // writes and reads, those under leases included
    std::uint64_t status_reads = 0;  // those under leases included
    std::uint64_t round_trips = 0;   // status reads answered over the socket
    std::uint64_t leases = 0;        // answers that granted a lease
    std::uint64_t leased_ops = 0;    // operations tov reported under leases
    double seconds = 0;  // from the connection to its end
};

// Feeds tov's messages into the cable and answers its status reads, with
// leases from version 2 on: the part of serving that does not depend on how
// the bytes travel.
class CableService {
public:
    // The most answer bytes that one take() makes.
    static constexpr std::size_t ANSWERS = CableMessages::CAPACITY / 2 * host::CABLE_LEASE_ANSWER;

    CableService(Cable& cable, CableStats& stats, std::string& error, const std::function<bool()>& done)
        : cable_(cable), stats_(stats), error_(error), done_(done) {}

    // Takes the whole messages in `in`, one after the other, and puts the
    // answers of its status reads into `answers` (ANSWERS bytes), counting
    // them in `answer_bytes`. Stops after the hello of version 3 (`hello`
    // true; the rest stays in `in`). True when serving ends: the peer is
    // done (`end`: peer_done) or a message broke the session (broken, with
    // the error).
    bool take(CableMessages& in, std::uint8_t* answers, std::size_t& answer_bytes, bool& hello, CableEnd& end);

private:
    Cable& cable_;
    CableStats& stats_;
    std::string& error_;
    const std::function<bool()>& done_;
    std::uint64_t granted_ = 0;  // the lease of the last answer, while tov may still use it
};

class CableListener {
public:
    CableListener() = default;
    ~CableListener();
    CableListener(const CableListener&) = delete;
    CableListener& operator=(const CableListener&) = delete;

    // Creates the socket at `path` and listens. A stale socket file left by
    // an earlier run is replaced; any other file at `path` is an error.
    // Empty on success, else the reason.
    std::string listen(const std::string& path);
    // Waits up to `timeout_ms` for tov to connect. Empty on success. The
    // peer serves one tov at a time: from then on it listens no more, so a
    // second tov is refused at once.
    std::string accept(int timeout_ms);
    // Serves the connection: feeds every message into `cable` in order and
    // answers each status read. `done` is asked after each message; when it
    // says true the connection is closed. `silence_ms` bounds the wait for
    // tov's next message. Once tov has gone, the messages it sent before are
    // still fed in.
    CableEnd serve(Cable& cable, const std::function<bool()>& done, int silence_ms);
    // Closes the connection and removes the socket file.
    void close();

    const CableStats& stats() const { return stats_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    int listen_fd_ = -1;
    int fd_ = -1;
    CableStats stats_;
    std::string error_;
};

}  // namespace tov::sim
