// A peer on the virtual cable for tests, on libtovcable: listens on a
// Unix-domain socket in a fresh temporary directory, accepts one connection
// from tov and answers its messages through a host::Port: 'D' v calls
// write_data(v), 'C' v calls write_control(v), 'S' 0 calls read_status() and
// sends its value back. It speaks version 1 only, as the simplest peer does:
// a session that opens a later version is a protocol error, and it hangs up.
// The simulated cable (sim::Cable) is such a Port, so it can stand behind the socket.
//
// The peer serves in a thread of its own; `side` is called only from there.
// Read what `side` recorded after wait_until_closed() has returned true.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/host.h"
#include "support/temp_tree.h"

struct tovcable;

namespace tov::test {

// A Unix-domain stream socket listening at `path` for one connection, or -1
// (errno set) when it cannot be made.
int listen_unix(const std::string& path);

class SocketPeer {
public:
    explicit SocketPeer(host::Port& side);
    ~SocketPeer();
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    const std::string& path() const { return path_; }
    // "--port=unix:PATH", for tov's command line.
    std::string port_option() const { return "--port=unix:" + path_; }

    // Hangs up instead of answering the status read that follows the first
    // `reads` answered ones. Call before tov connects.
    void hang_up_after(std::uint64_t reads) { hang_up_after_ = reads; }

    // Hangs up as soon as `done` gives true; it is asked in the peer thread
    // after each message, so it may look at `side`. Call before tov connects.
    void hang_up_when(std::function<bool()> done) { done_ = std::move(done); }

    // Hangs up now (or stops waiting for tov to connect) and waits for the
    // peer thread to finish.
    void hang_up();

    // Waits at most `timeout_ms` for the connection to end (tov closed it or
    // the peer hung up); true when it has ended and the peer thread is done.
    bool wait_until_closed(int timeout_ms);

    bool connected() const { return connected_; }
    std::uint64_t status_reads() const { return status_reads_; }
    // Empty while every message was well-formed; else what was wrong.
    // Read after wait_until_closed().
    const std::string& protocol_error() const { return protocol_error_; }

private:
    void serve();
    void serve_connection();

    host::Port& side_;
    TempTree dir_;
    std::string path_;
    tovcable* cable_ = nullptr;
    std::atomic<std::uint64_t> hang_up_after_{UINT64_MAX};
    std::atomic<std::uint64_t> status_reads_{0};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool closed_ = false;  // guarded by mutex_
    std::function<bool()> done_;
    std::string protocol_error_;
    std::thread thread_;
};

}  // namespace tov::test
