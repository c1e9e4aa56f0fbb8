// The frames' payloads as working space. Between exchanges neither payload
// holds anything still needed: s.rx is overwritten by the next receive,
// s.tx is filled afresh before each send. Code that needs a buffer while
// it prepares an exchange takes one of them under these names, so that every
// such use says so; what it keeps there lasts only until the next frame.
#pragma once

#include <cstddef>

#include "host/pure/dos_names.h"
#include "host/host.h"
#include "images/session.h"
#include "link/frame.h"

namespace tov {

// s.rx's payload. Users: the current directory of a report or the
// listing (DIR_SCRATCH bytes), the name part of a split name, the text that
// ends a command line's run.
inline char* rx_scratch(ProtocolSession& s) { return payload_text(s.rx); }

// s.tx's payload. Users: the extension of a split name, the text of a
// settings log line.
inline char* tx_scratch(ProtocolSession& s) { return payload_text(s.tx); }

// The room for the current directory in rx_scratch().
inline constexpr std::size_t DIR_SCRATCH = 200;

static_assert(DIR_SCRATCH <= PAYLOAD_AREA, "the current directory fits in a payload");
static_assert(host::SPLIT_NAME_SIZE <= PAYLOAD_AREA && host::SPLIT_EXTENSION_SIZE <= PAYLOAD_AREA,
              "a split name fits in the payloads");

// Fetches the current directory into rx_scratch() (at most DIR_SCRATCH
// bytes with its NUL) and returns it there.
inline char* current_dir_scratch(ImagesSession& s) {
    char* dir = rx_scratch(s);
    s.files.current_dir(dir, DIR_SCRATCH);
    return dir;
}

}  // namespace tov
