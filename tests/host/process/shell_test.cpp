// The command interpreter: runs in tov's current directory, waits for the
// command, gives 0 whatever the command did and -1 when no shell starts, and
// hands the terminal back in its normal mode while the command runs.
#include "host/process/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "host/pure/cp866.h"
#include "host/process/terminal.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

TEST(LinuxShell, RunsTheCommandInTheCurrentDirectoryAndWaitsForIt) {
    test::TempTree dir{"tov-shell-test"};
    LinuxShell shell([&dir] { return dir.root(); });
    // The mark is written last, after a loop that takes a while: it is there
    // when run() returns only if run() waited.
    EXPECT_EQ(shell.run("i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; pwd > mark"), 0);
    EXPECT_EQ(dir.read("mark"), dir.root() + "\n");
}

TEST(LinuxShell, GivesZeroWhateverTheCommandDid) {
    test::TempTree dir{"tov-shell-test"};
    LinuxShell shell([&dir] { return dir.root(); });
    EXPECT_EQ(shell.run("exit 3"), 0);
    EXPECT_EQ(shell.run("no-such-command-anywhere 2>/dev/null"), 0);
    EXPECT_EQ(shell.run(""), 0);
}

TEST(LinuxShell, TakesTheCommandLineAsCp866) {
    test::TempTree dir{"tov-shell-test"};
    LinuxShell shell([&dir] { return dir.root(); });
    EXPECT_EQ(shell.run("echo Привет > файл"_cp866), 0);
    EXPECT_EQ(dir.read("файл"), "Привет\n");
}

TEST(LinuxShell, GivesMinusOneWhenNoShellStarts) {
    test::TempTree dir{"tov-shell-test"};
    LinuxShell missing([&dir] { return dir.root(); }, "/no/such/shell");
    EXPECT_EQ(missing.run("touch mark"), -1);
    LinuxShell nowhere([&dir] { return dir.root() + "/gone"; });
    EXPECT_EQ(nowhere.run("touch mark"), -1);
    EXPECT_FALSE(dir.has("mark"));
}

TEST(LinuxShell, GivesTheCommandTheTerminalInItsNormalMode) {
    test::TempTree dir{"tov-shell-test"};
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(enter_key_mode(slave));
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ASSERT_EQ(mode.c_lflag & (ICANON | ECHO), 0u);

    LinuxShell shell([&dir] { return dir.root(); });
    std::string terminal = ::ttyname(slave);
    EXPECT_EQ(shell.run(("stty -a < " + terminal + " > mode").c_str()), 0);
    std::string seen = dir.read("mode");
    EXPECT_NE(seen.find(" icanon"), std::string::npos) << seen;
    EXPECT_NE(seen.find(" echo "), std::string::npos) << seen;

    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), 0u) << "key mode is back after the command";
    release_terminal();
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace tov::host
