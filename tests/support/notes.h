// The host services' notes (a drive's word on an image, the leftovers it
// removed) on a test's console and clock for a while: a guard that directs
// them when it is made and puts the earlier direction back when it goes.
#pragma once

#include "host/host.h"

namespace tov::test {

class ScopedNotes {
public:
    ScopedNotes(host::Console& console, host::Clock& clock) : log_{console, clock}, saved_(host::notes()) {
        host::direct_notes(&log_);
    }
    ~ScopedNotes() { host::direct_notes(saved_); }
    ScopedNotes(const ScopedNotes&) = delete;
    ScopedNotes& operator=(const ScopedNotes&) = delete;

private:
    host::NoteLog log_;
    host::NoteLog* saved_;
};

}  // namespace tov::test
