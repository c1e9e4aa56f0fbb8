// The operator's line that says why a file could not be made or read.
#include "host/drives/file_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "host/pure/cp866.h"

namespace tov::host {
namespace {

// A full name keeps its own drive, and a leading backslash keeps just the current drive letter. A
// current directory that ends in a backslash gets no second one.
TEST(FileFailureLine, NamesTheFullDosPathInUtf8AndTheReason) {
    struct Case {
        const char* current_dir;
        const char* name;
        const char* path;
    } cases[] = {
        {"C:\\GAMES", "HELLO.$C", "C:\\GAMES\\HELLO.$C"},
        {"C:\\", "HELLO.$C", "C:\\HELLO.$C"},
        {"C:\\GAMES", "D:\\ZX\\A.B", "D:\\ZX\\A.B"},
        {"E:\\WORK\\SUB", "\\TOP.TXT", "E:\\TOP.TXT"},
    };
    for (const Case& c : cases) EXPECT_EQ(full_dos_path(c.current_dir, c.name), c.path) << c.name;

    EXPECT_EQ(file_failure_line("create", "C:\\GAMES\\HELLO.$C", ENOSPC),
              "tov: cannot create C:\\GAMES\\HELLO.$C: No space left on device\n");
    // The path goes in as CP866 bytes and must come out as UTF-8, with the errno value turned into
    // its system text.
    EXPECT_EQ(file_failure_line("read", "C:\\ИГРЫ\\A.TXT"_cp866, ENOENT),
              "tov: cannot read C:\\ИГРЫ\\A.TXT: No such file or directory\n");
}

}  // namespace
}  // namespace tov::host
