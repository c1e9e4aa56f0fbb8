// What the build makes of the Spectrum's program for a user to load: the
// tape with its BASIC loader, as Debian's tzxlist (fuse-emulator-utils) reads
// it, and the TR-DOS boot disk, as the project's image reader reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "host/pure/trdos_image.h"
#include "support/child_process.h"

namespace tov::zxtest {
namespace {

namespace fs = std::filesystem;

std::string built(const char* name) {
    return (fs::path(TOV_ZX_BINARY).parent_path().parent_path() / "spectrum" / name).string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program on the PATH, or "".
std::string on_path(const std::string& program) {
    std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// Each variant of the cable interface has its own files, named after it:
// tovzx.* for the KEYPAD socket, tovzx-ttl.* for the TTL lines.
const std::string VARIANTS[] = {"tovzx", "tovzx-ttl"};

TEST(SpectrumBuild, TheTapeHoldsABasicLoaderAndTheProgramAtItsOrigin) {
    for (const std::string& variant : VARIANTS) {
        SCOPED_TRACE(variant);
        const std::string tzxlist = on_path("tzxlist");
        ASSERT_NE(tzxlist, "") << "tzxlist (Debian package fuse-emulator-utils) is not installed";
        const std::size_t size = read_file(built((variant + ".bin").c_str())).size();
        ASSERT_GT(size, 0u);
        test::ChildRun run = test::run_child(tzxlist, {built((variant + ".tap").c_str())}, test::child_environment({}));
        ASSERT_EQ(run.end.exit_status, 0) << run.err;
        EXPECT_NE(run.out.find("Program: \"loader    \" LINE 10"), std::string::npos) << run.out;
        const std::string name = (variant + "          ").substr(0, 10);
        EXPECT_NE(run.out.find("Bytes: \"" + name + "\" CODE  24576, " + std::to_string(size) + "\n"), std::string::npos)
            << run.out;
        std::size_t passes = 0;
        for (std::size_t at = run.out.find("(PASS)"); at != std::string::npos; at = run.out.find("(PASS)", at + 1)) ++passes;
        EXPECT_EQ(passes, 4u) << run.out;  // two headers, two data blocks
        EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
    }
}

TEST(SpectrumBuild, TheBootDiskRunsTheProgramFromItsCodeFile) {
    for (const std::string& variant : VARIANTS) {
        SCOPED_TRACE(variant);
        const std::string program = read_file(built((variant + ".bin").c_str()));
        const std::string bytes = read_file(built((variant + ".trd").c_str()));
        host::TrdosDisk disk;
        ASSERT_EQ(host::read_image(host::ImageFormat::trd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                   disk),
                  "");
        ASSERT_EQ(disk.count, 2u);
        const host::TrdosFile& boot = disk.files[0];
        const host::TrdosFile& code = disk.files[1];
        EXPECT_EQ(std::string(boot.name.begin(), boot.name.end()) + static_cast<char>(boot.type), "boot    B");
        EXPECT_EQ(std::string(code.name.begin(), code.name.end()) + static_cast<char>(code.type), "tovzx   C");
        EXPECT_EQ(code.start, 0x6000);
        EXPECT_EQ(code.length, program.size());
        EXPECT_EQ(bytes.substr(code.offset, program.size()), program);
        // The BASIC line loads "tovzx" through TR-DOS and enters it at 24576;
        // behind the program the autostart mark and line 10.
        const std::string basic = bytes.substr(boot.offset, boot.length + 4u);
        EXPECT_NE(basic.find("\xEF\"tovzx\"\xAF"), std::string::npos);                 // LOAD "tovzx" CODE
        EXPECT_NE(basic.find("\xF9\xC0" "24576"), std::string::npos);                 // RANDOMIZE USR 24576
        EXPECT_EQ(basic.substr(boot.length), std::string("\x80\xAA\x0A\x00", 4));
    }
}

}  // namespace
}  // namespace tov::zxtest
