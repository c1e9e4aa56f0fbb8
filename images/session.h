// The file images' session: the protocol's, with the file services, the
// two settings and the 64 KiB transfer buffer, which holds one file image
// at a time (see image.h).
#pragma once

#include <array>
#include <cstdint>

#include "host/host.h"
#include "images/settings.h"
#include "protocol/session.h"

namespace tov {

inline constexpr std::uint32_t TRANSFER_BUFFER_SIZE = 65536;

struct ImagesSession : ProtocolSession {
    ImagesSession(Link& link_in, host::Clock& clock_in, host::Console& console_in, host::Files& files_in)
        : ProtocolSession(link_in, clock_in, console_in), files(files_in) {}

    host::Files& files;
    Settings settings{};
    std::array<std::uint8_t, TRANSFER_BUFFER_SIZE> transfer_buffer{};
};

}  // namespace tov
