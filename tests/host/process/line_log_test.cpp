// Console characters into whole dated lines: backspaces taken back, carriage
// returns and empty lines left out, a log line's own time kept with the date
// put before it, a line finished early continued on a line of its own, and a
// failing file said once, and a file that takes nothing holding no line
// for longer than a moment.
#include "host/process/line_log.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/stuck_pipe.h"
#include "support/temp_tree.h"

namespace tov::host {
namespace {

// 2026-12-25 09:05:07 in the time zone the test sets.
std::time_t christmas() { return 1'798'189'507; }

class LineLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void put(LineLog& log, const std::u32string& text) {
        for (char32_t c : text) log.put(c);
    }
    test::TempTree tree;
};

TEST_F(LineLogTest, WritesWholeDatedLines) {
    const std::string path = tree.path("log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    LineLog log(fd, path);
    log.set_clock(christmas);
    put(log, U"\n\n10:00:01 ─── start ───");
    put(log, U"\nfile: HELLO   <C>   3      1\b\b\b  2\b\b\b  3\b\b\b ok.");
    put(log, U"\r\n23:59:59 Нет файлов!");
    EXPECT_EQ(tree.read("log"),
              "2026-12-25 10:00:01 ─── start ───\n"
              "2026-12-25 09:05:07 file: HELLO   <C>   3     ok.\n")
        << "the last line waits for its end";
    log.finish_line();
    put(log, U" more");
    log.finish_line();
    log.finish_line();
    EXPECT_EQ(tree.read("log"),
              "2026-12-25 10:00:01 ─── start ───\n"
              "2026-12-25 09:05:07 file: HELLO   <C>   3     ok.\n"
              "2026-12-25 23:59:59 Нет файлов!\n"
              "2026-12-25 09:05:07  more\n");
    EXPECT_FALSE(log.failed());
    ::close(fd);
}

TEST_F(LineLogTest, AFailedWriteIsSaidOnceAndTheLogGoesOn) {
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineLog log(fd, "/dev/full");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) put(log, U"10:00:01 a line\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tov: cannot write the log /dev/full: No space left on device (tov goes on without it)\n");
    EXPECT_TRUE(log.failed());
    ::close(fd);
}

// A pipe or FIFO whose reader has gone raises SIGPIPE at each write, which
// would end tov (and this test); the log takes it as a failed write.
TEST_F(LineLogTest, ALogWhoseReaderHasGoneIsAFailedWriteNotTheEnd) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    LineLog log(ends[1], "FIFO");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) put(log, U"10:00:01 a line\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tov: cannot write the log FIFO: Broken pipe (tov goes on without it)\n");
    EXPECT_TRUE(log.failed());
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left for later";
    ::close(ends[1]);
}

// A reader that is alive but does not read (a FIFO log, the journal on
// standard output) holds each line a moment at most: the line is left out,
// said once on stderr, and so is every line after it that the pipe cannot
// take at once; once the reader reads again, so does the log. The alarm
// turns a log that waits for ever into a failure.
TEST_F(LineLogTest, AReaderThatDoesNotReadHoldsUpNoLineAndTheLogPicksUpAgain) {
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "standard output, in blocking mode" : "a FIFO log, opened non-blocking");
        test::StuckPipe pipe(blocking);
        LineLog log(pipe.write_end(), "FIFO");
        log.set_clock(christmas);
        ::alarm(20);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 50; ++i) put(log, U"10:00:01 left out\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "tov: cannot write the log FIFO: nobody reads it (tov goes on without it)\n");
        EXPECT_EQ(pipe.take(), "");
        testing::internal::CaptureStderr();
        put(log, U"10:00:02 read again\n");
        put(log, U"10:00:03 and on\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ::alarm(0);
        EXPECT_EQ(pipe.take(), "2026-12-25 10:00:02 read again\n2026-12-25 10:00:03 and on\n");
    }
}

// A line longer than the pipe holds goes in part; the next line that goes
// starts a line of its own instead of running on from the torn one.
TEST_F(LineLogTest, ALineCutShortIsEndedByTheNextLine) {
    test::StuckPipe pipe(true);
    pipe.take();
    LineLog log(pipe.write_end(), "FIFO");
    log.set_clock(christmas);
    ::alarm(20);
    testing::internal::CaptureStderr();
    put(log, U"10:00:01 " + std::u32string(10'000, U'x') + U"\n");
    testing::internal::GetCapturedStderr();
    const std::string torn = pipe.take();
    EXPECT_TRUE(torn.starts_with("2026-12-25 10:00:01 xxx")) << torn.substr(0, 40);
    EXPECT_LT(torn.size(), 10'000u);
    put(log, U"10:00:02 next\n");
    ::alarm(0);
    EXPECT_EQ(pipe.take(), "\n2026-12-25 10:00:02 next\n");
}

}  // namespace
}  // namespace tov::host
