// The README's by-hand example, run as written: the two command lines of its
// "terminal 1" and "terminal 2", with only the checkout's build directory and
// /tmp put where the test keeps them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});

// The command that follows the line `marker` in the README's shell block,
// its continuation lines joined.
std::string command_after(const std::string& readme, const std::string& marker) {
    std::istringstream in(readme.substr(readme.find(marker) + marker.size()));
    std::string line, command;
    std::getline(in, line);  // the rest of the marker's line
    while (std::getline(in, line)) {
        const bool more = !line.empty() && line.back() == '\\';
        command += more ? line.substr(0, line.size() - 1) : line;
        if (!more) break;
    }
    return command;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(ReadmeExample, RunsAsWritten) {
    std::ifstream file(TOV_SOURCE_DIR "/README.md");
    std::stringstream readme;
    readme << file.rdbuf();
    test::TempTree tree;
    tree.dir("tmp");
    tree.dir("spectrum");
    tree.dir("served");
    tree.file("spectrum/notes.txt", "Notes from the PC.\n");
    auto as_here = [&](const std::string& command) {
        // /tmp first: the build directory may lie below /tmp itself.
        return replaced(replaced(command, "/tmp/", tree.path("tmp") + "/"), "\"$TOV\"/build", TOV_BINARY_DIR);
    };
    const std::string peer_line = as_here(command_after(readme.str(), "# terminal 1"));
    const std::string tov_line = as_here(command_after(readme.str(), "# terminal 2"));
    ASSERT_NE(peer_line.find("tov-peer --listen="), std::string::npos) << peer_line;
    ASSERT_NE(tov_line.find("tov --port="), std::string::npos) << tov_line;

    test::ChildProcess peer("/bin/sh", {"-c", peer_line}, UTF8, tree.path("spectrum"));
    ASSERT_TRUE(peer.wait_for_stdout("listening on")) << peer.out() << peer.err();
    test::ChildProcess tov("/bin/sh", {"-c", tov_line}, UTF8, tree.path("served"));
    test::ChildEnd tov_end = tov.wait(300'000);
    test::ChildEnd peer_end = peer.wait(300'000);
    const std::string both = "\n--- tov:\n" + tov.out() + tov.err() + "\n--- tov-peer:\n" + peer.out() + peer.err();
    ASSERT_TRUE(tov_end.ended && peer_end.ended) << both;
    EXPECT_EQ(tov_end.exit_status, 0) << both;
    EXPECT_EQ(peer_end.exit_status, 0) << both;
    EXPECT_TRUE(tree.has("served/notes___.$C")) << both;
    EXPECT_TRUE(tree.has("served/notes___.C")) << both;
    EXPECT_TRUE(tree.has("tmp/got/notes.$C")) << both;
    EXPECT_TRUE(tree.has("tmp/got/notes___.$C")) << both;
}

}  // namespace
}  // namespace tov
