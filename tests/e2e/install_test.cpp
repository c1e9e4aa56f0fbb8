// What a user installs and reads: --version of both programs, the manual
// pages (lint clean, and naming every option that --help names), and the
// tree that `cmake --install` lays out.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::string PEER = TOV_BINARY_DIR "/tov-peer";
const std::string MAN_TOV = TOV_SOURCE_DIR "/docs/tov.1";
const std::string MAN_PEER = TOV_SOURCE_DIR "/docs/tov-peer.1";
const std::string MAN_LIBRARY = TOV_SOURCE_DIR "/docs/libtovcable.3";
const std::vector<std::string> ENV = test::child_environment({"LC_ALL=C.UTF-8"});

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Version, BothProgramsSayTheirNameAndVersionOnOneLineWithoutAPort) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string line;
    };
    // A port that cannot be opened: tov would end with status 1 if it tried.
    const std::vector<Case> cases = {
        {TOV, {"--version"}, "tov 1.12\n"},
        {TOV, {"--port=unix:/nonexistent/cable", "--version", "H_0"}, "tov 1.12\n"},
        {TOV, {"--version", "--port=/dev/parport9"}, "tov 1.12\n"},
        {PEER, {"--version"}, "tov-peer 1.12\n"},
        {PEER, {"--listen=/nonexistent/cable", "--version", "quit"}, "tov-peer 1.12\n"},
    };
    for (const Case& c : cases) {
        test::ChildRun run = test::run_child(c.program, c.args, ENV);
        ASSERT_TRUE(run.end.ended) << c.program;
        EXPECT_EQ(run.end.exit_status, 0) << c.program << ": " << run.err;
        EXPECT_EQ(run.out, c.line) << c.program;
        EXPECT_EQ(run.err, "") << c.program;
    }
}

TEST(ManualPages, GroffAndMandocFindNothingToWarnAbout) {
    for (const std::string& page : {MAN_TOV, MAN_PEER, MAN_LIBRARY}) {
        test::ChildRun groff = test::run_child("/usr/bin/groff", {"-ww", "-z", "-man", page}, ENV);
        ASSERT_TRUE(groff.end.ended);
        EXPECT_EQ(groff.end.exit_status, 0) << page;
        EXPECT_EQ(groff.err + groff.out, "") << page;
        test::ChildRun mandoc = test::run_child("/usr/bin/mandoc", {"-T", "lint", "-W", "style", page}, ENV);
        ASSERT_TRUE(mandoc.end.ended);
        EXPECT_EQ(mandoc.end.exit_status, 0) << page << ": " << mandoc.err << mandoc.out;
        EXPECT_EQ(mandoc.err + mandoc.out, "") << page;
    }
}

// The options that a --help text lists: its lines that begin with blanks and
// "--", up to the first '=', ',' or blank.
std::set<std::string> options_in_help(const std::string& help) {
    std::set<std::string> names;
    const std::regex option_line("^ +(--[a-z][a-z-]*)");
    for (const std::string& line : test::lines_of(help)) {
        std::smatch match;
        if (std::regex_search(line, match, option_line)) names.insert(match[1]);
    }
    return names;
}

// Whether the page has an entry (a tagged paragraph) for `option`: its tag
// line names the option as roff writes it, "\-\-busy\-poll", whole.
bool has_entry(const std::string& roff, const std::string& option) {
    std::string escaped;
    for (char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    const std::vector<std::string> lines = test::lines_of(roff);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP") continue;
        const std::string& tag = lines[i + 1];
        for (std::size_t at = tag.find(escaped); at != std::string::npos; at = tag.find(escaped, at + 1)) {
            const std::size_t end = at + escaped.size();
            const bool whole = end == tag.size() || !(std::isalnum(static_cast<unsigned char>(tag[end])) || tag[end] == '\\');
            if (whole) return true;
        }
    }
    return false;
}

TEST(ManualPages, HaveAnEntryForEveryOptionThatHelpLists) {
    for (const auto& [program, page] : {std::pair{TOV, MAN_TOV}, std::pair{PEER, MAN_PEER}}) {
        test::ChildRun help = test::run_child(program, {"--help"}, ENV);
        ASSERT_TRUE(help.end.ended);
        ASSERT_EQ(help.end.exit_status, 0) << program;
        const std::set<std::string> options = options_in_help(help.out);
        EXPECT_GE(options.size(), 4u) << program << " --help:\n" << help.out;
        const std::string roff = read_file(page);
        for (const std::string& option : options) EXPECT_TRUE(has_entry(roff, option)) << page << " has no entry for " << option;
    }
}

TEST(Install, PutsTheProgramsPagesAndDocumentsInPlaceAndNothingElse) {
    test::TempTree prefix;
    test::ChildRun install =
        test::run_child(TOV_CMAKE_COMMAND, {"--install", TOV_BINARY_DIR, "--prefix", prefix.root()}, ENV);
    ASSERT_TRUE(install.end.ended);
    ASSERT_EQ(install.end.exit_status, 0) << install.out << install.err;

    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix.root()))
        if (!entry.is_directory()) files.insert(std::filesystem::relative(entry.path(), prefix.root()).string());
    std::set<std::string> expected = {
        "bin/tov",
        "bin/tov-peer",
        "share/man/man1/tov.1",
        "share/man/man1/tov-peer.1",
        "share/doc/tov/README.md",
        "share/doc/tov/docs/virtual-cable.md",  // where the README's links find them
        // The library for emulators: its header, the static library, its
        // pkg-config file, its manual page and its example.
        "include/tovcable.h",
        std::string(TOV_INSTALL_LIBDIR) + "/libtovcable.a",
        std::string(TOV_INSTALL_LIBDIR) + "/pkgconfig/tovcable.pc",
        "share/man/man3/libtovcable.3",
        "share/doc/libtovcable-dev/examples/example_peer.c",
    };
    // Every document of docs/ beside it.
    for (const auto& entry : std::filesystem::directory_iterator(TOV_SOURCE_DIR "/docs"))
        if (entry.path().extension() == ".md" || entry.path().extension() == ".png")
            expected.insert("share/doc/tov/docs/" + entry.path().filename().string());
    // The Spectrum's end beside them, as the build made it: both variants'
    // tapes, their sound and boot disks, and the README that says how to use them.
    std::istringstream spectrum(TOV_SPECTRUM_DOCUMENTS);
    for (std::string name; spectrum >> name;) {
        expected.insert("share/doc/tov/spectrum/" + name);
        const std::string built = name == "README.md" ? TOV_SOURCE_DIR "/spectrum/" + name : TOV_BINARY_DIR "/spectrum/" + name;
        EXPECT_EQ(prefix.read("share/doc/tov/spectrum/" + name), read_file(built)) << name;
    }
    EXPECT_EQ(files, expected);
    EXPECT_EQ(prefix.read("share/man/man1/tov.1"), read_file(MAN_TOV));
    EXPECT_EQ(prefix.read("share/doc/tov/README.md"), read_file(TOV_SOURCE_DIR "/README.md"));

    for (const auto& [program, line] : {std::pair{"bin/tov", "tov 1.12\n"}, std::pair{"bin/tov-peer", "tov-peer 1.12\n"}}) {
        test::ChildRun run = test::run_child(prefix.path(program), {"--version"}, ENV);
        ASSERT_TRUE(run.end.ended);
        EXPECT_EQ(run.end.exit_status, 0) << program;
        EXPECT_EQ(run.out, line) << program;
    }

    // The example builds from the installed files alone, as an emulator
    // author would build it, through pkg-config and the C compiler.
    const std::string pc_dir = prefix.path(std::string(TOV_INSTALL_LIBDIR) + "/pkgconfig");
    test::ChildRun flags = test::run_child(
        "/usr/bin/pkg-config", {"--define-variable=prefix=" + prefix.root(), "--cflags", "--libs", "tovcable"},
        test::child_environment({"LC_ALL=C.UTF-8", "PKG_CONFIG_PATH=" + pc_dir}));
    ASSERT_TRUE(flags.end.ended);
    ASSERT_EQ(flags.end.exit_status, 0) << flags.err;
    std::vector<std::string> compile = {"-std=c11", "-Wall", "-Werror", prefix.path("share/doc/libtovcable-dev/examples/example_peer.c"),
                                        "-o", prefix.path("example")};
    // A sanitized build installs a sanitized library, which links only with the sanitizers' runtime.
    if (std::string(TOV_SANITIZE_FLAGS) != "") compile.push_back(TOV_SANITIZE_FLAGS);
    std::istringstream words(flags.out);
    for (std::string word; words >> word;) compile.push_back(word);
    EXPECT_NE(flags.out.find("-I" + prefix.path("include")), std::string::npos) << flags.out;
    test::ChildRun cc = test::run_child("/usr/bin/cc", compile, ENV);
    ASSERT_TRUE(cc.end.ended);
    ASSERT_EQ(cc.end.exit_status, 0) << cc.out << cc.err;
    test::ChildRun example = test::run_child(prefix.path("example"), {}, ENV);
    ASSERT_TRUE(example.end.ended);
    EXPECT_EQ(example.end.exit_status, 2);
    EXPECT_NE(example.err.find("usage: tovcable-example ADDRESS"), std::string::npos) << example.err;
}

}  // namespace
}  // namespace tov
