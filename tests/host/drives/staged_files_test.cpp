// Files that appear whole or not at all: written under a hidden name, given
// their name without replacing anything, and cleaned away when left behind.
#include "host/drives/staged_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/drives/files.h"
#include "sim/doubles/checked_steps.h"
#include "sim/doubles/doubles.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

using test::TempTree;

// Names in the tree's root, hidden ones included and subdirectories by name alone, since the
// iterator does not go down into them. The iterator gives no fixed order, so they are sorted by
// byte to compare with a written list: '.' comes before capitals, and ".tov-LIVE" before
// ".tov-notes".
std::vector<std::string> entries(const TempTree& tree) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tree.root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the names that is_temp_name knows, so a file such as ".tov-notes", which merely begins
// like one, is not counted.
std::vector<std::string> hidden_files(const TempTree& tree) {
    std::vector<std::string> names;
    for (const std::string& name : entries(tree)) {
        if (is_temp_name(name)) names.push_back(name);
    }
    return names;
}

// What a search through Files shows, as opposed to entries(), which reads the disk itself. A
// result of 0 means a file was found; the limit of 100 ends the loop should find_next never report
// the end.
std::vector<std::string> listing(Files& files) {
    std::vector<std::string> names;
    FoundFile found{};
    for (int r = files.find_first("*.*", found); r == 0 && names.size() < 100; r = files.find_next(found))
        names.emplace_back(found.name);
    return names;
}

// A hook that notes the steps, runs `act` before each and fails those in `errors`.
struct StepHook : sim::StepCheck {
    // The errno with which a step fails; a step that is not in the map goes ahead.
    std::map<FileStep, int> errors;
    std::function<void(FileStep)> act;
    std::vector<std::string> seen;
    int before(FileStep s, const std::string&) override {
        seen.emplace_back(file_step_name(s));
        // Runs before the error is looked up, so a step that is made to fail still has its `act`
        // first. The tests use this to change the directory just before a rename that then fails.
        if (act) act(s);
        auto it = errors.find(s);
        return it == errors.end() ? 0 : it->second;
    }
};

// Gives each test an empty directory mapped as drive C, with checkable steps and a console that
// receives the notes.
class StagedFiles : public ::testing::Test {
protected:
    StagedFiles() {
        files.map_drive('C', tree.root());
        files.start_in(tree.root());
    }
    // Creates `name`, writes `content` and closes it: close's result.
    int store(const char* name, const std::string& content) {
        // The negative results differ so that a failed test tells where it stopped: -2 when the
        // name was refused, -3 when fewer bytes were written than given. After -3 the handle stays
        // open.
        int h = files.create_new(name);
        if (h < 0) return -2;
        if (files.write(h, reinterpret_cast<const std::uint8_t*>(content.data()),
                        static_cast<std::uint32_t>(content.size())) != static_cast<std::int32_t>(content.size()))
            return -3;
        return files.close(h);
    }

    // The order of these members matters: notes refers to console and clock, and files to checked
    // and notes, so each must be built first. Destruction runs backwards, so files goes while the
    // directory and the steps still exist.
    TempTree tree;
    sim::CheckedSteps checked;
    sim::SimConsole console;
    sim::SimClock clock;
    ConsoleNoteLog notes{console, clock};
    LinuxFiles files{checked, notes};
};

TEST(TempNames, NameTovAndTheFinalNameAndAreKnownAgain) {
    EXPECT_EQ(temp_name("GAME____.$C", 4711, 3), ".tov-GAME____.$C.4711-3.part");
    EXPECT_EQ(final_name_of(".tov-GAME____.$C.4711-3.part"), "GAME____.$C");
    EXPECT_EQ(final_name_of(temp_name("A.B.C", 1, 0)), "A.B.C");
    // The name would be 256 bytes with the Я: 5 for ".tov-", 224 for the final name, 1 for the
    // dot, 10 + 1 + 10 for the numbers and 5 for ".part". Linux file systems commonly allow 255.
    // Dropping one byte would fit but split the letter, so both go and 254 remain.
    const std::string longest = temp_name(std::string(200, 'z') + std::string(22, 'x') + "Я", 4294967295u, 4294967295u);
    EXPECT_EQ(longest.size(), 254u);  // cut before the two bytes of the Я that does not fit
    EXPECT_EQ(final_name_of(longest), std::string(200, 'z') + std::string(22, 'x'));
    // Near misses, each wrong in one place: no numbers, an empty final name, a missing or lettered
    // number, no leading dot, a cut ending, '_' for '-'. A loose match would matter, since
    // cleaning up deletes by this pattern.
    for (const char* other : {".tov-GAME.part", ".tov-.1-2.part", ".tov-X.1-.part", ".tov-X.a-2.part", "tov-X.1-2.part",
                              ".tov-X.1-2.par", "GAME____.$C", ".tov-X.1_2.part", ""}) {
        EXPECT_FALSE(is_temp_name(other)) << other;
    }
}

TEST_F(StagedFiles, AFileBeingWrittenIsHiddenButItsNameIsTaken) {
    int h = files.create_new("GAME.$C");
    ASSERT_GE(h, 0);
    const std::uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(files.write(h, data, 4), 4);
    ASSERT_EQ(hidden_files(tree).size(), 1u);
    EXPECT_EQ(final_name_of(hidden_files(tree)[0]), "GAME.$C");
    EXPECT_FALSE(tree.has("GAME.$C"));
    EXPECT_EQ(listing(files), std::vector<std::string>{});
    // From creation on the name counts as taken in any letter case, so a second create_new fails,
    // yet there is nothing to list or open for reading until close gives the file its name.
    EXPECT_TRUE(files.exists("game.$c"));
    EXPECT_EQ(files.create_new("Game.$C"), -1);
    EXPECT_EQ(files.open_read("GAME.$C"), -1);
    EXPECT_EQ(files.close(h), 0);
    EXPECT_EQ(entries(tree), std::vector<std::string>{"GAME.$C"});
    EXPECT_EQ(tree.read("GAME.$C"), std::string("\1\2\3\4"));
}

TEST_F(StagedFiles, RemovingAFileBeingWrittenDropsIt) {
    int h = files.create_new("DROP.$C");
    ASSERT_GE(h, 0);
    const std::uint8_t data[2] = {9, 9};
    files.write(h, data, 2);
    EXPECT_EQ(files.remove("drop.$c"), 0);
    EXPECT_FALSE(files.exists("DROP.$C"));
    // The handle outlives the removal, and closing it must not bring the file back under either
    // name.
    files.close(h);
    EXPECT_EQ(entries(tree), std::vector<std::string>{});
}

TEST_F(StagedFiles, ANameTakenDuringTheWriteIsNeverReplaced) {
    // Another program takes the name, in the same or another letter case,
    // just before the file is renamed (at its sync, the step before that);
    // where the file system cannot rename without replacing (EINVAL), at the
    // renaming, and the second way refuses all the same.
    struct Case {
        const char* taken_as;
        int rename_error;
    } cases[] = {{"GAME.$C", 0}, {"game.$c", 0}, {"GAME.$C", EINVAL}, {"Game.$C", ENOSYS}};
    for (const Case& c : cases) {
        TempTree fresh;
        sim::CheckedSteps disk_steps;
        LinuxFiles disk(disk_steps);
        disk.map_drive('C', fresh.root());
        disk.start_in(fresh.root());
        StepHook hook;
        hook.act = [&](FileStep s) {
            // At the sync the name is taken before renaming is tried. With a rename error it is
            // taken inside the rename step, which then fails, so the link that follows is what
            // meets the other file. On a case-sensitive file system "game.$c" does not collide by
            // itself, so that refusal needs a comparison without regard to case.
            if (s == (c.rename_error != 0 ? FileStep::rename : FileStep::sync)) fresh.file(c.taken_as, "theirs");
        };
        if (c.rename_error != 0) hook.errors[FileStep::rename] = c.rename_error;
        disk_steps.set_check(&hook);
        int h = disk.create_new("GAME.$C");
        ASSERT_GE(h, 0);
        const std::uint8_t data[3] = {'o', 'u', 'r'};
        disk.write(h, data, 3);
        EXPECT_EQ(disk.close(h), -1) << c.taken_as << c.rename_error;
        EXPECT_EQ(entries(fresh), std::vector<std::string>{c.taken_as}) << c.taken_as << c.rename_error;
        EXPECT_EQ(fresh.read(c.taken_as), "theirs");
        // The name still exists after the refusal, now because of the other program's file.
        EXPECT_TRUE(disk.exists("GAME.$C"));
    }
}

TEST_F(StagedFiles, WithoutRenamingThatRefusesTheFileGetsASecondName) {
    StepHook hook;
    hook.errors[FileStep::rename] = EINVAL;
    checked.set_check(&hook);
    EXPECT_EQ(store("LINKED.$C", "whole"), 0);
    EXPECT_EQ(entries(tree), std::vector<std::string>{"LINKED.$C"});
    EXPECT_EQ(tree.read("LINKED.$C"), "whole");
    // The order carries the guarantee: the content is synced before the name appears, and the
    // directory last, so that the name itself lasts. EINVAL from the rename leads on to the link;
    // removing the hidden name is not a noted step.
    EXPECT_EQ(hook.seen, (std::vector<std::string>{"write", "sync", "rename", "link", "sync_directory"}));
}

TEST_F(StagedFiles, AFailedStepLeavesNothingUnderTheName) {
    for (FileStep step : {FileStep::write, FileStep::sync, FileStep::rename, FileStep::link, FileStep::sync_directory}) {
        TempTree fresh;
        sim::CheckedSteps disk_steps;
        LinuxFiles disk(disk_steps);
        disk.map_drive('C', fresh.root());
        disk.start_in(fresh.root());
        StepHook hook;
        // The link is reached only where renaming cannot refuse to replace.
        if (step == FileStep::link) hook.errors[FileStep::rename] = EINVAL;
        // EIO at the rename has to fail the close, unlike EINVAL, which leads to the link. At
        // sync_directory the file already has its name, so close must take it away again for the
        // directory to end up empty.
        hook.errors[step] = EIO;
        disk_steps.set_check(&hook);
        int h = disk.create_new("F.$C");
        ASSERT_GE(h, 0);
        const std::uint8_t data[3] = {1, 2, 3};
        // The result is not checked, because the failure at any of these steps has to show in
        // close.
        disk.write(h, data, 3);
        EXPECT_EQ(disk.close(h), -1) << file_step_name(step);
        EXPECT_EQ(entries(fresh), std::vector<std::string>{}) << file_step_name(step);
    }
}

TEST_F(StagedFiles, LeftoversOfRunsThatAreNoMoreGoAtTheFirstFileInTheirDirectory) {
    tree.file(temp_name("OLD.$C", 1, 0), "half");      // its writer is gone
    tree.file(temp_name("LIVE.$C", 2, 0), "writing");  // another tov holds it
    tree.file("SUB/" + temp_name("DEEP.$C", 1, 0), "half");
    tree.file(".tov-notes", "not ours");
    int live = ::open(tree.path(temp_name("LIVE.$C", 2, 0)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    // A flock belongs to the open file, not to the process, so this lock stands against the
    // cleaning even though both run in this test. It is what tells LIVE from OLD, whose name has
    // the same form.
    ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(store("NEW.$C", "new"), 0);
    EXPECT_EQ(entries(tree), (std::vector<std::string>{temp_name("LIVE.$C", 2, 0), ".tov-notes", "NEW.$C", "SUB"}));
    EXPECT_TRUE(tree.has("SUB/" + temp_name("DEEP.$C", 1, 0)));  // not received into yet
    EXPECT_NE(console.output().find("\n09:05:07 removed the unfinished OLD.$C of an earlier run (.tov-OLD.$C.1-0.part)\n"),
              std::string::npos)
        << console.output();

    // Once per directory: what a run leaves later waits for the next run.
    ::close(live);
    EXPECT_EQ(store("TWO.$C", "two"), 0);
    EXPECT_TRUE(tree.has(temp_name("LIVE.$C", 2, 0)));
    // A new LinuxFiles stands for a new run: it has not yet cleaned this directory, and LIVE is no
    // longer locked.
    LinuxFiles next_run;
    next_run.map_drive('C', tree.root());
    next_run.start_in(tree.root());
    int h = next_run.create_new("THREE.$C");
    ASSERT_GE(h, 0);
    next_run.close(h);
    // Looks at the root only; the leftover in SUB is not part of this check.
    EXPECT_EQ(hidden_files(tree), std::vector<std::string>{});
}

// tov killed at each step of storing a file: afterwards the name holds the
// whole file or nothing, and the next run that writes there cleans up.
TEST_F(StagedFiles, AKillAtAnyStepLeavesTheWholeFileOrNone) {
    std::string content(65297, '\0');
    // Adding the block number makes each 256-byte block differ from the one before: byte 0 is 0,
    // byte 256 is 1. A block lost, repeated or moved would show in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
    const std::vector<FileStep> steps = {FileStep::write, FileStep::sync, FileStep::rename, FileStep::sync_directory};
    // The last round, k = 4, matches no step, so the child lives until after its close.
    for (std::size_t k = 0; k <= steps.size(); ++k) {
        TempTree fresh;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child ends by SIGKILL on each path, so no destructor runs in it and the test program
        // never continues in two processes.
        if (child == 0) {
            sim::CheckedSteps disk_steps;
            LinuxFiles disk(disk_steps);
            disk.map_drive('C', fresh.root());
            disk.start_in(fresh.root());
            StepHook hook;
            hook.act = [&](FileStep s) {
                // The hook runs before its step, so the step named here is the first one not done.
                if (k < steps.size() && s == steps[k]) ::raise(SIGKILL);
            };
            disk_steps.set_check(&hook);
            int h = disk.create_new("BIG.$C");
            disk.write(h, reinterpret_cast<const std::uint8_t*>(content.data()), static_cast<std::uint32_t>(content.size()));
            disk.close(h);
            ::raise(SIGKILL);  // after the close: killed all the same
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // At k = 3 the rename is done and only the directory sync is missing. Killing a process
        // loses nothing the kernel has already taken, so the name is there. At k = 0 to 2 the
        // hidden file is left, empty at k = 0.
        const bool stored = k >= 3;  // killed before the directory sync or later
        std::vector<std::string> left = entries(fresh);
        if (stored) {
            EXPECT_EQ(left, std::vector<std::string>{"BIG.$C"}) << k;
            EXPECT_EQ(fresh.read("BIG.$C"), content) << k;
        } else {
            ASSERT_EQ(left.size(), 1u) << k;
            EXPECT_EQ(final_name_of(left[0]), "BIG.$C") << k;
        }
        LinuxFiles next_run;
        next_run.map_drive('C', fresh.root());
        next_run.start_in(fresh.root());
        int h = next_run.create_new("NEXT.$C");
        ASSERT_GE(h, 0);
        next_run.close(h);
        EXPECT_EQ(hidden_files(fresh), std::vector<std::string>{}) << k;
    }
}

}  // namespace
}  // namespace tov::host
