/*
 * Checks a wrapper round the host's file service that records each call and makes chosen ones
 * fail. A test arms a fault by the call's number, among calls of one kind or of all kinds, or
 * limits the room on the disk, then compares the results with what the directory really holds. The
 * wrapper and the real service share one CheckedSteps object, through which the inner steps of
 * storing a file are recorded and made to fail like the calls themselves. A file being written has
 * a hidden name until its close succeeds, so tests look for both names.
 */
#include "sim/doubles/faulty_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/drives/files.h"
#include "support/temp_tree.h"

namespace tov::sim {
namespace {

// What the hidden file of `name` holds while it is written; "<none>" when there is none.
std::string hidden_content(const test::TempTree& tree, const std::string& name) {
    // A marker instead of an empty string keeps a missing hidden file apart from one with nothing
    // in it yet.
    std::string found = "<none>";
    for (const auto& entry : std::filesystem::directory_iterator(tree.root())) {
        std::string file = entry.path().filename().string();
        if (host::final_name_of(file) == name) found = tree.read(file);
    }
    return found;
}

class FaultyFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(disk.map_drive('C', tree.root()));
        disk.start_in(tree.root());
        tree.file("OLD.TXT", "old");
    }

    test::TempTree tree;
    // The order of these members matters: they are built from top to bottom, the disk takes the
    // steps, and the wrapper takes both.
    CheckedSteps steps;
    host::LinuxFiles disk{steps};
    FaultyFiles files{disk, steps};
};

TEST_F(FaultyFilesTest, PassesCallsOnAndRecordsThemInOrder) {
    // The file was made as OLD.TXT, so the lookup ignores case. The record below keeps the name as
    // the caller spelled it.
    EXPECT_TRUE(files.exists("old.txt"));
    int h = files.open_read("OLD.TXT");
    ASSERT_GE(h, 0);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(files.length(h), 3);
    EXPECT_EQ(files.read(h, buffer, sizeof buffer), 3);
    EXPECT_EQ(files.close(h), 0);
    host::FoundFile found{};
    EXPECT_EQ(files.find_first("*.TXT", found), 0);
    // 1 means that no further name matches.
    EXPECT_EQ(files.find_next(found), 1);
    EXPECT_EQ(files.remove("OLD.TXT"), 0);
    EXPECT_FALSE(tree.has("OLD.TXT"));

    EXPECT_EQ(files.calls(), 8u);
    EXPECT_EQ(files.calls(FileCall::open_read), 1u);
    EXPECT_EQ(files.calls(FileCall::write), 0u);
    EXPECT_EQ(files.faults(), 0u);
    // Each row holds the call, the name passed, the name found, the handle or -1, the size asked
    // for, the result, and whether a fault struck. The read asked for 8 bytes and got 3.
    const std::vector<FileCallRecord> want = {
        {FileCall::exists, "old.txt", "", -1, 0, 1, false},
        {FileCall::open_read, "OLD.TXT", "", h, 0, h, false},
        {FileCall::length, "", "", h, 0, 3, false},
        {FileCall::read, "", "", h, 8, 3, false},
        {FileCall::close, "", "", h, 0, 0, false},
        {FileCall::find_first, "*.TXT", "OLD.TXT", -1, 0, 0, false},
        {FileCall::find_next, "", "", -1, 0, 1, false},
        {FileCall::remove, "OLD.TXT", "", -1, 0, 0, false},
    };
    EXPECT_EQ(files.record(), want);
    EXPECT_STREQ(file_call_name(FileCall::find_first), "find_first");
}

TEST_F(FaultyFilesTest, NthWriteFailsOnceOrFromThenOn) {
    struct Case {
        std::uint64_t nth;
        bool persistent;
        std::vector<std::int32_t> results;
        std::string on_disk;
    };
    // The struck write takes half of its 10 bytes and returns 5; with a persistent fault the
    // writes after it take nothing and return -1. In the last case the fault waits for a fifth
    // write that never comes, so the file is stored whole.
    const Case cases[] = {
        {2, false, {10, 5, 10, 10}, "0123456789" "01234" "0123456789" "0123456789"},
        {2, true, {10, 5, -1, -1}, "0123456789" "01234"},
        {1, true, {5, -1, -1, -1}, "01234"},
        {5, false, {10, 10, 10, 10}, "0123456789" "0123456789" "0123456789" "0123456789"},
    };
    int file = 0;
    for (const Case& c : cases) {
        std::string name = "F" + std::to_string(++file);
        // A new wrapper for each case starts the count of writes at zero, which lets nth mean the
        // nth write of that case.
        CheckedSteps fresh_steps;
        host::LinuxFiles fresh(fresh_steps);
        ASSERT_TRUE(fresh.map_drive('C', tree.root()));
        FaultyFiles faulty(fresh, fresh_steps);
        faulty.fail_call(FileCall::write, c.nth, c.persistent);
        int h = faulty.create_new(name.c_str());
        ASSERT_GE(h, 0);
        const std::uint8_t data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
        std::vector<std::int32_t> results;
        for (int i = 0; i < 4; ++i) results.push_back(faulty.write(h, data, sizeof data));
        EXPECT_EQ(results, c.results) << c.nth << c.persistent;
        // This has to come before the close, which either gives the file its final name or removes
        // it.
        EXPECT_EQ(hidden_content(tree, name), c.on_disk) << c.nth << c.persistent;
        // The inner service knows of the failed write: the file is not stored.
        const bool struck = faulty.faults() > 0;
        EXPECT_EQ(faulty.close(h), struck ? -1 : 0);
        EXPECT_EQ(tree.has(name), !struck) << c.nth << c.persistent;
        EXPECT_EQ(hidden_content(tree, name), "<none>");
    }
}

TEST_F(FaultyFilesTest, ADiskWithLittleRoomTakesWhatFits) {
    files.set_disk_room(25);
    int h = files.create_new("FULL.TXT");
    ASSERT_GE(h, 0);
    const std::uint8_t data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(files.write(h, data, 10), 10);
    EXPECT_EQ(files.write(h, data, 10), 10);
    // 20 of the 25 bytes are used, so 5 of these 10 fit. The next write finds no room at all and
    // gets -1, while a write of zero bytes still succeeds on the full disk.
    EXPECT_EQ(files.write(h, data, 10), 5);
    EXPECT_EQ(files.write(h, data, 10), -1);
    EXPECT_EQ(files.write(h, data, 0), 0);
    EXPECT_EQ(hidden_content(tree, "FULL.TXT"), "01234567890123456789" "01234");
    EXPECT_EQ(files.close(h), -1);
    EXPECT_FALSE(tree.has("FULL.TXT"));
    // The short write and the refused one. The close returns -1 because of them but is no fault of
    // its own.
    EXPECT_EQ(files.faults(), 2u);
}

TEST_F(FaultyFilesTest, NthCallOfAnyKindFails) {
    files.fail_call(3);
    EXPECT_TRUE(files.exists("OLD.TXT"));             // 1
    int h = files.open_read("OLD.TXT");               // 2
    ASSERT_GE(h, 0);
    EXPECT_EQ(files.length(h), -1);                   // 3: fails
    EXPECT_EQ(files.length(h), 3);                    // 4: only once
    EXPECT_EQ(files.close(h), 0);
    EXPECT_EQ(files.faults(), 1u);
    EXPECT_TRUE(files.record()[2].failed);
    EXPECT_FALSE(files.record()[3].failed);

    // Numbers count from the wrapper's construction, not from this line. Five calls are made, so
    // the fault is set for the seventh: the next exists passes and the one after it fails.
    files.fail_call(files.calls() + 2, true);
    EXPECT_TRUE(files.exists("OLD.TXT"));
    EXPECT_FALSE(files.exists("OLD.TXT"));  // fails, and every call after it
    EXPECT_EQ(files.open_read("OLD.TXT"), -1);
    EXPECT_EQ(files.create_new("NEW.TXT"), -1);
    EXPECT_FALSE(tree.has("NEW.TXT"));
    files.clear_fault();
    EXPECT_TRUE(files.exists("OLD.TXT"));
    // One from the single fault and three from the persistent one. Clearing a fault keeps the
    // total.
    EXPECT_EQ(files.faults(), 4u);
}

TEST_F(FaultyFilesTest, EachKindFailsAsTheDiskWould) {
    tree.dir("SUB");
    ASSERT_TRUE(disk.map_drive('D', tree.path("SUB")));

    files.fail_call(FileCall::create_new, 1);
    EXPECT_EQ(files.create_new("NEW.TXT"), -1);
    EXPECT_FALSE(tree.has("NEW.TXT"));

    // A failed close still closes, the handle is free again, and the file
    // it was writing is not stored.
    files.fail_call(FileCall::close, 1);
    int h = files.create_new("NEW.TXT");
    ASSERT_GE(h, 0);
    const std::uint8_t byte = 'n';
    EXPECT_EQ(files.write(h, &byte, 1), 1);
    EXPECT_EQ(files.close(h), -1);
    // This asks the inner service directly, past the wrapper: -1 shows that it no longer knows the
    // handle.
    EXPECT_EQ(disk.close(h), -1);
    EXPECT_FALSE(tree.has("NEW.TXT"));
    EXPECT_EQ(hidden_content(tree, "NEW.TXT"), "<none>");

    files.fail_call(FileCall::remove, 1);
    EXPECT_EQ(files.remove("OLD.TXT"), -1);
    EXPECT_TRUE(tree.has("OLD.TXT"));

    files.fail_call(FileCall::open_read, 1);
    EXPECT_EQ(files.open_read("OLD.TXT"), -1);

    files.fail_call(FileCall::read, 1);
    h = files.open_read("OLD.TXT");
    std::uint8_t buffer[4];
    EXPECT_EQ(files.read(h, buffer, sizeof buffer), -1);
    EXPECT_EQ(files.close(h), 0);

    files.fail_call(FileCall::find_first, 1);
    host::FoundFile found{};
    // A failed search gives 1, the same result as a search with nothing more to find, and not the
    // -1 of the other calls.
    EXPECT_EQ(files.find_first("*.*", found), 1);

    files.fail_call(FileCall::change_dir, 1);
    EXPECT_EQ(files.change_dir("SUB"), -1);
    files.fail_call(FileCall::select_drive, 1);
    // This call returns nothing, so its failure can be seen only in the current_dir further down.
    files.select_drive(3);
    files.fail_call(FileCall::current_dir, 1);
    // The old content shows that the failing call does write to the buffer and leaves an empty
    // string there.
    char dir[64] = "junk";
    files.current_dir(dir, sizeof dir);
    EXPECT_STREQ(dir, "");
    files.clear_fault();
    files.current_dir(dir, sizeof dir);
    EXPECT_STREQ(dir, "C:\\");  // neither the directory nor the drive changed
    EXPECT_EQ(files.faults(), 9u);
}

TEST_F(FaultyFilesTest, TheStepsOfStoringAFileAreCallsThatCanFail) {
    const std::uint8_t data[3] = {'a', 'b', 'c'};
    int h = files.create_new("A.TXT");
    ASSERT_GE(h, 0);
    EXPECT_EQ(files.write(h, data, 3), 3);
    EXPECT_EQ(files.close(h), 0);
    std::vector<std::string> kinds;
    for (const FileCallRecord& r : files.record()) kinds.emplace_back(file_call_name(r.call));
    // The three steps run inside the close and stand before it, as the close enters the record
    // last.
    EXPECT_EQ(kinds, (std::vector<std::string>{"create_new", "write", "sync", "rename", "sync_directory", "close"}));
    EXPECT_EQ(tree.read("A.TXT"), "abc");

    for (FileCall step : {FileCall::sync, FileCall::rename, FileCall::sync_directory}) {
        const std::string name = std::string("S_") + file_call_name(step);
        // Storing A.TXT has already used each step once, so the number is taken from the count so
        // far. For sync that gives 2.
        files.fail_call(step, files.calls(step) + 1);
        h = files.create_new(name.c_str());
        ASSERT_GE(h, 0);
        EXPECT_EQ(files.write(h, data, 3), 3);
        EXPECT_EQ(files.close(h), -1) << name;
        // This holds for sync_directory too, which comes after the rename: the file has its final
        // name by then and loses it again.
        EXPECT_FALSE(tree.has(name)) << name;
        EXPECT_EQ(hidden_content(tree, name), "<none>") << name;
    }

    // The hidden file of a dropped file cannot be removed: it stays, hidden.
    files.fail_call(FileCall::remove_temp, files.calls(FileCall::remove_temp) + 1);
    h = files.create_new("DROP.TXT");
    ASSERT_GE(h, 0);
    EXPECT_EQ(files.write(h, data, 3), 3);
    // The file is still being written, so remove has only the hidden file to delete, and that step
    // fails. The close then has nothing to store and returns 0.
    EXPECT_EQ(files.remove("DROP.TXT"), -1);
    EXPECT_EQ(files.close(h), 0);
    EXPECT_FALSE(tree.has("DROP.TXT"));
    EXPECT_EQ(hidden_content(tree, "DROP.TXT"), "abc");
    EXPECT_EQ(files.faults(), 4u);
}

}  // namespace
}  // namespace tov::sim
