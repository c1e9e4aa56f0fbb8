// The peer's end of the virtual cable, on libtovcable: a Unix-domain socket
// or a TCP port on which the peer listens for tov. Each of tov's port
// operations is handed to the peer's port (a data write to write_data, a
// control write to write_control, a status read to read_status, whose value
// goes back as the answer), so the simulated cable's Spectrum, or an
// emulated one, stands behind the socket. On versions 2 and 3 each answer
// carries the lease that the port's state grants, and the operations tov
// did under a lease move the port on by them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/cable.h"

struct tovcable;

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
    std::uint64_t planned_reads = 0; // status reads tov took from plans
    double seconds = 0;  // from the connection to its end
};

class CableListener {
public:
    CableListener() = default;
    ~CableListener();
    CableListener(const CableListener&) = delete;
    CableListener& operator=(const CableListener&) = delete;

    // Listens at `address`: a socket path (or unix:PATH), tcp:PORT on the
    // loopback address or tcp:ADDR:PORT. A stale socket file left by an
    // earlier run is replaced; any other file at the path is an error.
    // Empty on success, else the reason.
    std::string listen(const std::string& address);
    // Where it listens, as unix:PATH or tcp:ADDR:PORT (with the port taken
    // for tcp:0).
    std::string address() const;
    // Waits up to `timeout_ms` for tov to connect. Empty on success. The
    // peer serves one tov at a time: from then on it listens no more, so a
    // second tov is refused at once.
    std::string accept(int timeout_ms);
    // Serves the connection: feeds every message into `cable` in order and
    // answers each status read. `done` is asked after each message; when it
    // says true the connection is closed. `silence_ms` bounds the time in
    // which tov owes the peer something (the taking of its answers, or its
    // next message while no lease of the peer's covers its silence). Once tov has gone, the messages it sent before are
    // still fed in. The connection is closed at the end.
    CableEnd serve(LeasingPort& cable, const std::function<bool()>& done, int silence_ms);
    // Closes the connection and removes the socket file.
    void close();

    const CableStats& stats() const { return stats_; }
    const std::string& error() const { return error_; }

private:
    tovcable* cable_ = nullptr;
    CableStats stats_;
    std::string error_;
};

}  // namespace tov::sim
