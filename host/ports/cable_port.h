// The virtual cable: the port's registers carried as messages to a peer
// program (a simulated Spectrum or an emulator) instead of a parallel port.
// Each register access is a message: 'D' v and 'C' v write the data and
// control registers, 'S' 0 reads the status register, and the peer answers
// each 'S'.
//
// The port holds its writes back and sends them with the next status read,
// in the order they were made. Version 1 (unix:, tcp:) has only these three
// messages, and each 'S' is answered with one byte. Versions 2 and 4 (unix2:,
// tcp2:; unix4:, tcp4:) begin with 'V' n, version 3 (shm:) with its hello;
// from version 2 on each answer brings a lease and from version 3 on a plan
// (cable_codec.h), which the port keeps apart from how the bytes travel: a
// socket, or version 3's rings in shared memory (cable_transport.h).
// docs/virtual-cable.md describes them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/ports/cable_codec.h"
#include "host/ports/cable_transport.h"
#include "host/ports/port.h"

namespace tov::host {

class CablePort : public LinuxPort {
public:
    // `transport`: how the messages travel; `name`: the port as the user
    // named it, for messages; `version`: 1 to 4.
    CablePort(std::unique_ptr<CableTransport> transport, std::string name, int version);
    ~CablePort() override;
    CablePort(const CablePort&) = delete;
    CablePort& operator=(const CablePort&) = delete;

    // Connects to the peer, once.
    std::string open() override;
    // Sends the messages still held, once and without waiting (what the
    // transport does not take at once is dropped), and closes the
    // connection. Never blocks; in a signal handler that interrupted a send
    // it only closes.
    void release() override;

    // While it waits for the peer, the port watches the keyboard: the end key
    // unplugs the cable (every later read gives 0, as a switched-off
    // Spectrum's lines, and nothing more is sent), so that the program sees
    // an idle line and then the key, and ends as it does at rest.
    void watch_keys(const KeyWatch& watch) override { transport_->watch().watch_keys(watch); }

    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    // One round trip: the held writes and 'S' 0 in one send, then the peer's
    // answer; under a lease, no round trip at all. The status is passed up as
    // it came. When the peer has gone, tov ends (status 1).
    std::uint8_t read_status() override;
    // What is left of the lease.
    std::uint32_t status_known_for() const override { return codec_.lease_left(); }

    // For tests and benchmarks: status reads answered by the peer.
    std::uint64_t round_trips() const { return round_trips_; }

private:
    bool unplugged() const { return transport_->watch().unplugged(); }
    void hold(const std::uint8_t* bytes, std::size_t count);
    // Holds one two-byte message: its kind and its value.
    void hold_message(std::uint8_t kind, std::uint8_t value);
    void hold_report(const CableReport& report);
    // Sends everything held. False when the end key unplugged the cable.
    bool send_held();
    // Receives `count` bytes of answer. False when the end key unplugged the cable.
    bool receive(std::uint8_t* bytes, std::size_t count);
    // Ends tov when the transport says that the peer has gone (or is older).
    void check(CableIo io, std::size_t due);
    [[noreturn]] void peer_gone(const std::string& how);
    // A peer whose first answer stopped after `got` bytes where `due` were
    // due speaks an older version: 1 after one byte, 2 after five.
    [[noreturn]] void peer_speaks_older_version(std::size_t got, std::size_t due);

    std::unique_ptr<CableTransport> transport_;
    std::string name_;
    int version_;
    CableCodec codec_;
    bool answered_ = false;  // the peer has answered at least once
    // Room for 255 held writes (or a plan's reports), a lease report and the
    // status read that sends them.
    std::array<std::uint8_t, 544> held_{};
    std::size_t held_count_ = 0;
    std::uint64_t round_trips_ = 0;
};

// The cable port of `version` on a socket at `path` (unix:, unix2:,
// unix4:) or in shared memory beside it (shm:), and over TCP (tcp:, tcp2:,
// tcp4:).
std::unique_ptr<CablePort> make_socket_cable(const std::string& path, const std::string& name, int version);
std::unique_ptr<CablePort> make_tcp_cable(const std::string& host, std::uint16_t port, const std::string& name,
                                          int version);

}  // namespace tov::host
