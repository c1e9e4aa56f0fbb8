// TR-DOS disk images as drives of the built tov: refused at start when they
// are damaged, and files carried through them over the virtual cable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/disk_fixture.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});

std::string real(const std::string& name) { return test::read_file(test::fixture_dir("trd") + "/" + name); }

TEST(TovImageDrives, ADamagedImageIsOneLineAtStartStatusTwoAndLeftAsItWas) {
    test::TempTree tree;
    std::string hello = real("hello.trd");
    std::string wrong_id = hello, cut = hello.substr(0, 3000), past_end = hello;
    wrong_id[0x8E7] = 0x11;
    past_end[0x1F] = static_cast<char>(200);  // boot on track 200
    std::string bad_sum = std::string("SINCLAIR\0\0\0\0\1", 13);
    std::string count_past = std::string("SINCLAIR\3", 9) + std::string(20, '\0');
    struct Case {
        const char* file;
        std::string content;
        const char* said;
    };
    for (const Case& c : {Case{"id.trd", wrong_id, "no TR-DOS disk"}, Case{"cut.TRD", cut, "truncated"},
                          Case{"past.trd", past_end, "lies outside the disk"}, Case{"sum.scl", bad_sum, "sum"},
                          Case{"count.Scl", count_past, "run past the end of the file"}}) {
        tree.file(c.file, c.content);
        test::ChildRun run = test::run_child(TOV, {"--drive=D=" + tree.path(c.file), "--port=/dev/parport9"}, UTF8);
        ASSERT_TRUE(run.end.ended);
        EXPECT_EQ(run.end.exit_status, 2) << c.file;
        EXPECT_EQ(run.out, "");
        std::vector<std::string> lines = test::lines_of(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("tov: --drive=D=" + tree.path(c.file) + ": ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
        EXPECT_EQ(tree.read(c.file), c.content) << c.file;
    }
    test::ChildRun nowhere = test::run_child(TOV, {"--drive=D=" + tree.path("no/such/dir/x.trd")}, UTF8);
    EXPECT_EQ(nowhere.end.exit_status, 2);
    EXPECT_NE(nowhere.err.find("is no directory"), std::string::npos) << nowhere.err;
}

}  // namespace
}  // namespace tov
