// The file images' tests: the simulated Spectrum, a temporary disk as C:,
// and the images' session on them, as at program start.
#pragma once

#include <string>

#include "images/image.h"
#include "images/session.h"
#include "link/frame.h"
#include "link/line.h"
#include "sim/zx_exchanges.h"
#include "support/disk_fixture.h"
#include "support/sim_fixture.h"

namespace tov::test {

class ImagesTest : public SimTest {
protected:
    std::string image_bytes(std::size_t from, std::size_t count) const {
        const auto& buffer = session.transfer_buffer;
        return std::string(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                           buffer.begin() + static_cast<std::ptrdiff_t>(from + count));
    }

    Disk disk{sim.notes};
    ImagesSession session{sim.link, sim.clock, sim.console, disk.faulty};
};

inline std::string as_string(const sim::Bytes& b) { return std::string(b.begin(), b.end()); }
inline sim::Bytes as_bytes(const std::string& s) { return sim::Bytes(s.begin(), s.end()); }

}  // namespace tov::test
