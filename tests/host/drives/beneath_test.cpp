// A directory swapped for a symbolic link while tov runs leads no request
// out of the drives, whichever way paths are opened beneath a root: the
// kernel's openat2 or tov's own walk. Links that stay inside keep working.
#include "host/drives/beneath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "host/drives/files.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

using test::TempTree;

std::vector<std::string> listing(Files& files, const char* mask) {
    std::vector<std::string> names;
    FoundFile found{};
    for (int r = files.find_first(mask, found); r == 0 && names.size() < 100; r = files.find_next(found)) {
        names.emplace_back(found.name);
    }
    return names;
}

std::string read_all(Files& files, const char* name) {
    int h = files.open_read(name);
    if (h < 0) return "<no file>";
    char data[64] = {};
    std::int32_t n = files.read(h, reinterpret_cast<std::uint8_t*>(data), sizeof data - 1);
    files.close(h);
    return n < 0 ? "<no read>" : std::string(data, static_cast<std::size_t>(n));
}

int store(Files& files, const char* name) {
    int h = files.create_new(name);
    if (h < 0) return -1;
    const std::uint8_t data[] = {'n', 'e', 'w'};
    files.write(h, data, sizeof data);
    return files.close(h);
}

class BeneathWays : public ::testing::TestWithParam<Beneath> {};

// open_beneath on its own: what stays beneath opens, what would leave does not.
TEST_P(BeneathWays, OpensWhatStaysBeneathAndRefusesEveryWayOut) {
    TempTree tree;
    tree.file("root/a/file.txt", "in");
    tree.file("outside/secret.txt", "out");
    tree.symlink("root/a/up", "../a");                                // climbs, stays
    tree.symlink("root/a/abs", tree.path("outside"));                 // absolute
    tree.symlink("root/a/rel", "../../outside");                      // climbs out
    tree.symlink("root/a/loop", "loop");                              // a loop
    tree.symlink("root/a/proc", "/proc/self/cwd");                    // a magic link's way
    int root = ::open(tree.path("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    struct Case {
        const char* path;
        int error;  // 0: opens
    } cases[] = {
        {"a/file.txt", 0}, {"a/up/file.txt", 0}, {"a/./up/../a/file.txt", 0}, {"", 0}, {"a", 0},
        {"a/abs/secret.txt", EXDEV}, {"a/rel/secret.txt", EXDEV}, {"../outside/secret.txt", EXDEV},
        {"a/../../outside/secret.txt", EXDEV}, {"/etc/passwd", EXDEV}, {"a/proc", EXDEV},
        {"a/loop", ELOOP}, {"a/missing", ENOENT}, {"a/file.txt/x", ENOTDIR},
    };
    for (const Case& c : cases) {
        errno = 0;
        int fd = open_beneath(root, c.path, O_RDONLY, GetParam());
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.path;
        if (fd >= 0) ::close(fd);
    }
    // O_NOFOLLOW opens a last link as itself (with O_PATH), never its target.
    int link = open_beneath(root, "a/abs", O_PATH | O_NOFOLLOW, GetParam());
    EXPECT_GE(link, 0);
    if (link >= 0) ::close(link);
    ::close(root);
}

// C: is root/, with the current directory sub/, which is then swapped for a
// link; outside/ belongs to no drive, inner/ and D:'s other/ do.
class SwappedDirectory : public ::testing::TestWithParam<Beneath> {
protected:
    void SetUp() override {
        tree.file("root/sub/mine.txt", "mine");
        tree.file("root/inner/inner.txt", "inner");
        tree.file("other/theirs.txt", "theirs");
        tree.file("outside/secret.txt", "secret");
        ASSERT_TRUE(files.map_drive('C', tree.path("root")));
        ASSERT_TRUE(files.map_drive('D', tree.path("other")));
        files.directory_rules().beneath = GetParam();
        files.start_in(tree.path("root"));
        ASSERT_EQ(files.change_dir("sub"), 0);
        ASSERT_EQ(listing(files, "*.*"), std::vector<std::string>{"mine.txt"});
    }
    // Puts a link to `target` where sub/ was; sub/ lives on as sub.moved/.
    void swap_for(const std::string& target) {
        ASSERT_EQ(std::rename(tree.path("root/sub").c_str(), tree.path("root/sub.moved").c_str()), 0);
        tree.symlink("root/sub", target);
    }
    TempTree tree;
    LinuxFiles files;
};

TEST_P(SwappedDirectory, ALinkOutLeadsNoRequestOutsideTheDrives) {
    for (const std::string& target : {tree.path("outside"), std::string("../outside")}) {
        SCOPED_TRACE(target);
        // A file created before the swap and stored after it.
        int early = files.create_new("early.txt");
        ASSERT_GE(early, 0);
        const std::uint8_t data[] = {'e'};
        ASSERT_EQ(files.write(early, data, 1), 1);
        swap_for(target);

        EXPECT_TRUE(listing(files, "*.*").empty());
        EXPECT_FALSE(files.exists("secret.txt"));
        EXPECT_EQ(read_all(files, "secret.txt"), "<no file>");
        EXPECT_EQ(read_all(files, "C:\\sub\\secret.txt"), "<no file>");
        EXPECT_EQ(files.remove("secret.txt"), -1);
        EXPECT_EQ(store(files, "tosend.txt"), -1);
        EXPECT_NE(files.change_dir("\\sub"), 0);
        // The early file takes its name in the directory it was created in.
        EXPECT_EQ(files.close(early), 0);
        EXPECT_TRUE(tree.has("root/sub.moved/early.txt"));

        EXPECT_EQ(tree.read("outside/secret.txt"), "secret");
        EXPECT_FALSE(tree.has("outside/tosend.txt"));
        EXPECT_FALSE(tree.has("outside/early.txt"));
        // Back as it was, for the next target.
        tree.remove("root/sub");
        ASSERT_EQ(std::rename(tree.path("root/sub.moved").c_str(), tree.path("root/sub").c_str()), 0);
        tree.remove("root/sub/early.txt");
    }
}

TEST_P(SwappedDirectory, ALinkThatStaysInsideSomeDriveIsFollowed) {
    struct Case {
        std::string target, file, content;
    } cases[] = {
        {"inner", "inner.txt", "inner"},
        {tree.path("root/inner"), "inner.txt", "inner"},
        {tree.path("other"), "theirs.txt", "theirs"},
        {"../other", "theirs.txt", "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        swap_for(c.target);
        EXPECT_EQ(listing(files, "*.*"), std::vector<std::string>{c.file});
        EXPECT_EQ(read_all(files, c.file.c_str()), c.content);
        EXPECT_EQ(store(files, "stored.txt"), 0);
        EXPECT_EQ(files.remove("stored.txt"), 0);
        EXPECT_EQ(files.change_dir("\\sub"), 0);
        tree.remove("root/sub");
        ASSERT_EQ(std::rename(tree.path("root/sub.moved").c_str(), tree.path("root/sub").c_str()), 0);
    }
}

std::string way_name(const ::testing::TestParamInfo<Beneath>& way) {
    return way.param == Beneath::kernel ? "kernel" : "walk";
}

INSTANTIATE_TEST_SUITE_P(Ways, BeneathWays, ::testing::Values(Beneath::kernel, Beneath::walk), way_name);
INSTANTIATE_TEST_SUITE_P(Ways, SwappedDirectory, ::testing::Values(Beneath::kernel, Beneath::walk), way_name);

}  // namespace
}  // namespace tov::host
