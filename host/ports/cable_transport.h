// How the virtual cable's messages travel between tov and the peer: the
// seam below the cable port (cable_port.h). A transport connects, sends
// tov's bytes, receives exactly the answer bytes that are due, notices a
// peer that has gone, and ends without blocking. The socket (Unix-domain or
// TCP) carries versions 1, 2 and 4; version 3's rings in shared memory
// carry the same bytes.
//
// Every wait of a transport for the peer watches the keyboard through the
// transport's CableWatch: the end key unplugs the cable (the wait gives up,
// and so does every later one), and a wait that lasts says so in one line.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/ports/port.h"

namespace tov::host {

// A wait for the peer that has lasted this long prints one line on stderr.
inline constexpr int PEER_WAIT_NOTICE_MS = 10'000;
// The waits for the peer end after this long, so that the keyboard (and on
// shared memory the socket) is looked at between them.
inline constexpr int WAIT_SLICE_MS = 100;

class CableWatch {
public:
    void watch_keys(const KeyWatch& keys) { keys_ = keys; }
    void name(std::string name) { name_ = std::move(name); }
    // Looked at between the slices of a wait that began at `begun` (now_ms):
    // true when the end key has unplugged the cable. The first time the wait
    // has lasted PEER_WAIT_NOTICE_MS it says so (`noticed`).
    bool unplugs(long begun, bool& noticed);
    // The end key has unplugged the cable: no wait waits any more.
    bool unplugged() const { return unplugged_; }
    // The keyboard's descriptor to poll beside the peer's, or -1 when no key
    // is to be watched now (a key that is not the end key stays with the
    // console until the next slice).
    int key_fd() const;

    static long now_ms();

private:
    KeyWatch keys_;
    std::string name_;
    bool unplugged_ = false;
};

// What became of a send or a receive.
enum class CableIo {
    done,
    unplugged,  // the end key unplugged the cable while it waited
    gone,       // the peer has gone or broke the cable: why() says how
    short_answer,  // the first answer stopped short (short_answer_got() bytes): an older peer
};

class CableTransport {
public:
    CableTransport() = default;
    virtual ~CableTransport() = default;
    CableTransport(const CableTransport&) = delete;
    CableTransport& operator=(const CableTransport&) = delete;

    // Connects for `version` of the cable: "" or the reason it cannot.
    virtual std::string open(int version) = 0;
    // Sends `count` bytes, waiting while the peer takes none.
    virtual CableIo send(const std::uint8_t* bytes, std::size_t count) = 0;
    // Receives exactly `count` bytes of answer; `first`: no answer has come yet.
    virtual CableIo receive(std::uint8_t* bytes, std::size_t count, bool first) = 0;
    // True when the peer has closed its end (looked at without waiting).
    virtual bool peer_closed() = 0;
    // Sends what it can of `count` bytes without waiting, once, and closes.
    // Never blocks; safe in a signal handler, which passes nothing while a
    // send is under way (sending()).
    virtual void release(const std::uint8_t* bytes, std::size_t count) = 0;
    // True while connected.
    virtual bool connected() const = 0;
    // The same cable on an older `version` (1 or 2), for the line that says
    // a peer speaks only that: "unix:PATH", "tcp2:HOST:PORT".
    virtual std::string older_name(int version) const = 0;
    // True once the peer has answered something (version 3's hello counts).
    virtual bool answered() const { return false; }

    bool sending() const { return sending_ != 0; }
    const std::string& why() const { return why_; }
    std::size_t short_answer_got() const { return short_got_; }
    CableWatch& watch() { return *watch_; }
    // Waits with `other`'s watch instead of its own: a transport that stands
    // on another one shares its watch with it.
    void share_watch(CableWatch& other) { watch_ = &other; }

protected:
    CableIo gone(std::string why) {
        why_ = std::move(why);
        return CableIo::gone;
    }

    CableWatch own_watch_;
    CableWatch* watch_ = &own_watch_;
    // Set while a send is under way, for a signal handler's release.
    volatile std::sig_atomic_t sending_ = 0;
    std::string why_;
    std::size_t short_got_ = 0;
};

}  // namespace tov::host
