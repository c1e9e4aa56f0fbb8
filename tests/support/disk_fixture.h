// A test's disk: a fresh temporary tree as drive C:, the current directory
// its root, with the fault-injecting wrapper in front of it, which is what
// a test's session takes as its file services. The services store through
// `steps`, whose check the wrapper is; a test may give them another. The
// drives say their notes in the note log the disk is made with.
#pragma once

#include <string>

#include "host/host.h"
#include "host/drives/files.h"
#include "sim/doubles/faulty_files.h"
#include "support/temp_tree.h"

namespace tov::test {

struct Disk {
    explicit Disk(host::NoteLog& notes = host::no_notes()) : files(steps, notes), faulty(files, steps) {
        files.map_drive('C', tree.root());
        files.start_in(tree.root());
    }

    TempTree tree;
    sim::CheckedSteps steps;
    host::LinuxFiles files;
    sim::FaultyFiles faulty;
};

// The console output as a screen shows it: a backspace takes back the
// character before it. Line feeds stay.
std::string screen_text(const std::string& output);

// Reads a file given by its absolute path; empty when it cannot be read.
std::string read_file(const std::string& path);

// A folder of the project's real fixtures (tests/fixtures/KIND in the source
// tree): "hobeta" for Hobeta images, "trd" for TR-DOS disk images.
std::string fixture_dir(const std::string& kind = "hobeta");

}  // namespace tov::test
