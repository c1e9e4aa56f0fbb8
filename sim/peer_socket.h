// The peer's end of the virtual cable: a Unix-domain socket on which the
// peer listens for tov. Each of tov's two-byte messages is handed to a
// host::Port ('D' v: write_data, 'C' v: write_control, 'S' 0: read_status,
// whose value goes back as the one answer byte). A sim::Cable is such a
// Port, so the simulated Spectrum stands behind the socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/host.h"

namespace tov::sim {

// How a served connection ended.
enum class CableEnd {
    tov_closed,    // tov closed its end at a message boundary (or reset it)
    peer_done,     // the stop test said the peer is done
    silent,        // tov sent nothing for the silence limit
    broken,        // a malformed message or a socket error; see CableListener::error()
};

struct CableStats {
    std::uint64_t messages = 0;
    std::uint64_t status_reads = 0;
    double seconds = 0;  // from the connection to its end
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
    // Waits up to `timeout_ms` for tov to connect. Empty on success.
    std::string accept(int timeout_ms);
    // Serves the connection: feeds every message into `port` in order and
    // answers each status read. `done` is asked after each message; when it
    // says true the connection is closed. `silence_ms` bounds the wait for
    // tov's next message.
    CableEnd serve(host::Port& port, const std::function<bool()>& done, int silence_ms);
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
