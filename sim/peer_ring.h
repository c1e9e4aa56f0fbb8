// The peer's end of version 3 of the virtual cable: tov's hello ('V' 3
// 'S' 0) brings a region of shared memory as SCM_RIGHTS on the socket; the
// peer maps it, answers 'V' 3, and from then on takes tov's messages from
// the request ring and puts its answers into the answer ring. The socket
// stays open and silent: the peer looks at it before it sleeps, to notice
// that tov has gone. host/ports/cable_ring.h has the layout and the waits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/cable_messages.h"
#include "sim/peer_socket.h"

namespace tov::sim {

// recv() that also takes a descriptor passed with the bytes (SCM_RIGHTS)
// into `descriptor` (left as it is when none came).
ssize_t receive_with_descriptor(int socket, std::uint8_t* bytes, std::size_t room, int& descriptor);

// Serves the rest of a session of version 3 whose hello `in` has just
// taken, with `region_fd` as it came (closed here). `silence_ms` bounds the
// wait for tov's next message, as on the socket.
CableEnd serve_ring(int socket, int region_fd, CableMessages& in, CableService& service, int silence_ms,
                    std::string& error);

}  // namespace tov::sim
