// The virtual cable: the port's registers carried over a Unix-domain stream
// socket to a peer program (a simulated Spectrum or an emulator). Each
// register access is a 2-byte message: 'D' v and 'C' v write the data and
// control registers, 'S' 0 reads the status register, and the peer answers
// each 'S' with one byte. docs/virtual-cable.md describes the protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/linux_port.h"

namespace tov::host {

inline constexpr std::uint8_t CABLE_DATA = 'D';
inline constexpr std::uint8_t CABLE_CONTROL = 'C';
inline constexpr std::uint8_t CABLE_STATUS = 'S';
inline constexpr std::size_t CABLE_MESSAGE = 2;

class UnixPort : public LinuxPort {
public:
    // `path`: the socket on which the peer listens; `name`: the port as the
    // user named it, for messages.
    UnixPort(std::string path, std::string name);
    ~UnixPort() override;
    UnixPort(const UnixPort&) = delete;
    UnixPort& operator=(const UnixPort&) = delete;

    // Connects to the peer.
    std::string open() override;
    // Sends the writes not yet sent and closes the connection.
    void release() override;

    // Writes are held back and go out with the next status read (or when the
    // buffer is full, or at the end), in the order they were made.
    void write_data(std::uint8_t value) override;
    void write_control(std::uint8_t value) override;
    // One round trip: the held writes and 'S' 0 in one send, then the peer's
    // byte, passed up as it came. When the peer has gone, tov ends (status 1).
    std::uint8_t read_status() override;

private:
    void hold(std::uint8_t kind, std::uint8_t value);
    // False when the peer has gone.
    bool send_held();
    [[noreturn]] void peer_gone(const char* how);

    std::string path_;
    std::string name_;
    int fd_ = -1;
    // Room for 255 held writes and the status read that sends them.
    std::array<std::uint8_t, 512> held_{};
    std::size_t held_count_ = 0;
};

}  // namespace tov::host
