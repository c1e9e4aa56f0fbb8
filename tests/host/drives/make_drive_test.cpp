// The drive factory: each kind of --drive mapping gives the drive that
// serves it, read-only where ":ro" asks for it, and a mapping that cannot
// be had is refused in one line that names it.
#include "host/drives/make_drive.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/doubles/checked_steps.h"
#include "sim/zx_exchanges.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

using test::TempTree;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TOV_SOURCE_DIR) + "/tests/fixtures/trd/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A mapping as resolve_drive_path leaves it.
DriveMapping mapping(const std::string& path, bool image, bool read_only) {
    return {'D', "D=" + path + (read_only ? ":ro" : ""), path, image, read_only};
}

TEST(MakeDrive, EachMappingGivesTheDriveThatServesIt) {
    TempTree tree;
    tree.dir("zx");
    tree.file("zx/GAME.$C", "x");
    tree.file("disk.trd", fixture("hello.trd"));
    struct Case {
        DriveMapping mapping;
        bool listed;    // the drive lists files: the directory's or the image's
        bool writable;  // a new file can be created on it
    };
    const Case cases[] = {
        {mapping(tree.path("zx"), false, false), true, true},
        {mapping(tree.path("zx"), false, true), true, false},
        {mapping(tree.path("disk.trd"), true, false), true, true},
        {mapping(tree.path("disk.trd"), true, true), true, false},
        {mapping(tree.path("new.scl"), true, false), false, true},  // a missing image starts empty
    };
    DirectoryRules rules;
    for (const Case& c : cases) {
        std::unique_ptr<Drive> drive;
        ASSERT_EQ(make_drive(c.mapping, rules, drive), "") << c.mapping.value;
        ASSERT_NE(drive, nullptr) << c.mapping.value;
        EXPECT_EQ(!drive->list(Folder{}, "*.*").empty(), c.listed) << c.mapping.value;
        EXPECT_EQ(drive->create(Folder{}, "NEW.$C") != nullptr, c.writable) << c.mapping.value;
    }
    EXPECT_EQ(tree.read("disk.trd"), fixture("hello.trd"));  // nothing was stored: no file closed
}

TEST(MakeDrive, AMappingThatCannotBeHadIsRefusedInOneLineThatNamesIt) {
    TempTree tree;
    tree.file("broken.trd", "not an image");
    struct Case {
        DriveMapping mapping;
        std::string line;  // the whole line, or what it begins with when the reason follows
        bool reason_follows;
    };
    const Case cases[] = {
        {mapping(tree.path("none.trd"), true, true), "--drive=D=" + tree.path("none.trd") + ":ro: no such image", false},
        {mapping(tree.path("gone"), false, false), "--drive=D=" + tree.path("gone") + ": no directory", false},
        {mapping(tree.path("broken.trd"), true, false), "--drive=D=" + tree.path("broken.trd") + ": ", true},
    };
    DirectoryRules rules;
    for (const Case& c : cases) {
        std::unique_ptr<Drive> drive;
        const std::string error = make_drive(c.mapping, rules, drive);
        EXPECT_EQ(c.reason_follows ? error.substr(0, c.line.size()) : error, c.line);
        if (c.reason_follows) {
            EXPECT_GT(error.size(), c.line.size()) << error;
        }
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(drive, nullptr) << c.mapping.value;
    }
    EXPECT_FALSE(tree.has("none.trd"));  // a read-only drive makes no image
}

// Either kind of drive changes the disk through the steps it was made
// with: a full disk there refuses the file, which is then not stored.
TEST(MakeDrive, TheDriveStoresThroughTheStepsItIsGiven) {
    TempTree tree;
    tree.dir("zx");
    tree.file("disk.trd", fixture("hello.trd"));
    struct FullDisk : sim::StepCheck {
        std::vector<FileStep> seen;
        int before(FileStep step, const std::string&) override {
            seen.push_back(step);
            return step == FileStep::write ? ENOSPC : 0;
        }
    };
    const sim::Bytes image = sim::make_image("NEW", 'C', sim::Bytes(300, 7));
    DirectoryRules rules;
    for (const DriveMapping& m : {mapping(tree.path("zx"), false, false), mapping(tree.path("disk.trd"), true, false)}) {
        FullDisk full;
        sim::CheckedSteps steps;
        steps.set_check(&full);
        std::unique_ptr<Drive> drive;
        ASSERT_EQ(make_drive(m, rules, drive, steps), "") << m.value;
        std::unique_ptr<DriveFile> file = drive->create(Folder{}, "NEW.$C");
        ASSERT_NE(file, nullptr) << m.value;
        file->write(image.data(), static_cast<std::uint32_t>(image.size()));
        EXPECT_NE(file->close(), 0) << m.value;
        file.reset();
        ASSERT_FALSE(full.seen.empty()) << m.value;
        EXPECT_EQ(full.seen.front(), FileStep::write) << m.value;
        EXPECT_FALSE(drive->exists(Folder{}, "NEW.$C")) << m.value;
    }
    EXPECT_FALSE(tree.has("zx/NEW.$C"));
    EXPECT_EQ(tree.read("disk.trd"), fixture("hello.trd"));
}

}  // namespace
}  // namespace tov::host
