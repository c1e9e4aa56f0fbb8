// Where a --drive mapping's path leads: directories made absolute with their
// links resolved, images whose directory must be there, and the one-line
// refusals.
#include "host/drives/drive_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "support/temp_tree.h"

namespace tov::host {
namespace {

// Keeps the refusal text beside the mapping, so a case can check both; an empty error means the
// path was accepted.
struct Resolved {
    std::string error;
    DriveMapping mapping;
};

// Takes a value such as "D=/path": the letter is at index 0 and the path starts at index 2, so the
// value needs at least those two characters. The whole text is kept in the mapping too, as the
// refusals quote it. resolve_drive_path then rewrites the directory in place.
Resolved resolve(const std::string& value) {
    Resolved r;
    r.mapping.letter = value[0];
    r.mapping.value = value;
    r.mapping.dir = value.substr(2);
    r.error = resolve_drive_path(r.mapping);
    return r;
}

TEST(DrivePaths, DirectoriesAndImagesBecomeAbsoluteWithTheirLinksResolved) {
    test::TempTree tree;
    tree.dir("games");
    tree.symlink("link", tree.path("games"));
    tree.file("games/disk.trd", "");
    tree.symlink("games/alias.scl", tree.path("games/disk.trd"));
    char here[PATH_MAX];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    struct Case {
        std::string value;
        std::string dir;
        bool image;
    };
    const Case cases[] = {
        {"D=/", "/", false},
        {"E=.", here, false},  // relative directories become absolute
        {"F=" + tree.path("link"), tree.path("games"), false},
        {"G=" + tree.path("link/new.scl"), tree.path("games/new.scl"), true},  // a missing image
        {"H=" + tree.path("games/alias.scl"), tree.path("games/disk.trd"), true},
    };
    for (const Case& c : cases) {
        Resolved r = resolve(c.value);
        EXPECT_EQ(r.error, "") << c.value;
        EXPECT_EQ(r.mapping.dir, c.dir) << c.value;
        EXPECT_EQ(r.mapping.image, c.image) << c.value;
    }
}

TEST(DrivePaths, WhatLeadsNowhereIsRefusedInOneLine) {
    // Neither /no/such/dir nor /no/such/disk.trd exists, so only the name can mark the second as
    // an image. For an image the message blames the missing parent, /no/such, since the image
    // itself may be absent.
    const std::pair<std::string, std::string> refused[] = {
        {"D=/no/such/dir", "--drive=D=/no/such/dir: /no/such/dir is no directory"},
        {"D=/etc/passwd", "--drive=D=/etc/passwd: /etc/passwd is no directory"},
        {"D=/no/such/disk.trd", "--drive=D=/no/such/disk.trd: /no/such is no directory"},
    };
    for (const auto& [value, message] : refused) EXPECT_EQ(resolve(value).error, message);
}

}  // namespace
}  // namespace tov::host
