// The console: CP866 to UTF-8 for a UTF-8 locale and raw bytes otherwise,
// the clear-screen sequence only on a terminal, and keys from a pipe,
// including the end of input.
#include "host/process/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "host/base/end.h"
#include "host/pure/cp866.h"
#include "support/stuck_pipe.h"

namespace tov::host {
namespace {

class Pipe {
public:
    Pipe() {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        close_write();
        ::close(fds_[0]);
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void put(const std::string& text) { ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    // What is in the pipe now.
    std::string take() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    int fds_[2];
};

// Layout from tov's own formats, then text: the text's control codes (an
// escape sequence that would set the window title, CR, LF, BS, NAK, DEL, NUL)
// come out as DOS glyphs, or as '?' where the set has no such glyph.
TEST(LinuxConsole, WritesEachCharacterSetWithControlCodesInTextAsGlyphs) {
    const std::string layout = "\n17:05 Принят ╔\b"_cp866;
    const std::string text("\x1b]0;\x07\x0d\x0a\x08\x15\x7f\x00", 11);
    struct Case {
        const char* charset;
        std::string layout;  // as the terminal gets it
        std::string text;
    };
    const Case cases[] = {
        {"UTF-8", "\n17:05 Принят ╔\b", "←]0;•♪◙◘§⌂ "},
        {"CP866", layout, "?]0;?????? "},
        // The expected bytes of the other sets are Python's codecs' encodings.
        {"KOI8-R", "\n17:05 \xf0\xd2\xc9\xce\xd1\xd4 \xa5\b", "?]0;?????? "},
        {"CP1251", "\n17:05 \xcf\xf0\xe8\xed\xff\xf2 ?\b", "?]0;\x95???\xa7? "},
    };
    for (const Case& c : cases) {
        Pipe out;
        Pipe in;
        LinuxConsole console(in.read_end(), out.write_end());
        ASSERT_EQ(console.set_charset(charset_named(c.charset)), "") << c.charset;
        console.write(layout.data(), layout.size());
        EXPECT_EQ(out.take(), c.layout) << c.charset;
        console.write_text(text.data(), text.size());
        EXPECT_EQ(out.take(), c.text) << c.charset;
    }
}

TEST(LinuxConsole, AnUnknownCharacterSetIsRefusedAndTheOldOneKept) {
    Pipe out;
    Pipe in;
    LinuxConsole console(in.read_end(), out.write_end());
    ASSERT_EQ(console.set_charset(charset_named("cp1251")), "");
    EXPECT_NE(console.set_charset(charset_named("NO-SUCH-SET")), "");
    const std::string word = "Да"_cp866;
    console.write(word.data(), word.size());
    EXPECT_EQ(out.take(), "\xc4\xe0");
}

TEST(LinuxConsole, ConvertsEveryByteOfALongText) {
    // Every CP866 byte from 0x80 up, many times over: longer than one step of
    // the conversion, with multi-byte characters across the step boundaries.
    std::string cp866;
    for (int round = 0; round < 20; ++round)
        for (int b = 0x80; b <= 0xFF; ++b) cp866 += static_cast<char>(b);
    char expected[20 * 128 * 3 + 1];
    std::size_t length = cp866_to_utf8(cp866.data(), cp866.size(), expected, sizeof expected);
    ASSERT_GT(length, 2 * cp866.size()) << "every byte above 0x7F takes 2 or 3 UTF-8 bytes";
    Pipe out;
    Pipe in;
    LinuxConsole console(in.read_end(), out.write_end());
    console.write(cp866.data(), cp866.size());
    EXPECT_EQ(out.take(), std::string(expected, length));
}

TEST(LinuxConsole, ClearsTheScreenOnlyOnATerminal) {
    Pipe out;
    Pipe in;
    LinuxConsole piped(in.read_end(), out.write_end());
    piped.clear_screen();
    EXPECT_EQ(out.take(), "");

    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    LinuxConsole terminal(in.read_end(), slave);
    terminal.clear_screen();
    char buffer[16] = {};
    ssize_t n = ::read(master, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "\x1b[H\x1b[2J");
    ::close(slave);
    ::close(master);
}

TEST(LinuxConsole, TakesEachByteOnAPipeAsOneKey) {
    Pipe in;
    Pipe out;
    LinuxConsole console(in.read_end(), out.write_end());
    EXPECT_FALSE(console.key_waiting());
    in.put(" x");
    EXPECT_TRUE(console.key_waiting());
    EXPECT_TRUE(console.key_waiting()) << "asking again keeps the key";
    EXPECT_EQ(console.read_key(), ' ');
    EXPECT_TRUE(console.key_waiting());
    EXPECT_EQ(console.read_key(), 'x');
    EXPECT_FALSE(console.key_waiting());
}

TEST(LinuxConsole, AKeyReadWithoutOneFoundIsABrokenContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pipe in;
    Pipe out;
    LinuxConsole console(in.read_end(), out.write_end());
    const char* const broken = "tov: read_key with no key that key_waiting found\n$";
    EXPECT_DEATH(console.read_key(), broken) << "nothing typed";
    in.put("x");
    EXPECT_DEATH(console.read_key(), broken) << "typed, but nobody looked";
    EXPECT_TRUE(console.key_waiting());
    EXPECT_EQ(console.read_key(), 'x');
    EXPECT_DEATH(console.read_key(), broken) << "the key already taken";
}

TEST(LinuxConsole, EndOfInputIsNoKeyAndIsRemembered) {
    Pipe in;
    Pipe out;
    LinuxConsole console(in.read_end(), out.write_end());
    in.put("\xE0");  // a key code above 127 stays positive
    in.close_write();
    EXPECT_TRUE(console.key_waiting());
    EXPECT_EQ(console.read_key(), 0xE0);
    EXPECT_FALSE(console.key_waiting());
    // Put fresh input behind the same descriptor: a console that remembered
    // the end of its input does not look at it again.
    Pipe fresh;
    fresh.put(" ");
    ASSERT_GE(::dup2(fresh.read_end(), in.read_end()), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(console.key_waiting());
}

TEST(LinuxConsole, AClosedInputIsNoKey) {
    Pipe out;
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    LinuxConsole console(in, out.write_end());
    EXPECT_FALSE(console.key_waiting());  // /dev/null: at its end at once
    ::close(in);
    LinuxConsole closed(in, out.write_end());
    EXPECT_FALSE(closed.key_waiting());  // no descriptor at all
}

// The operator's screen is waited for as long as it needs (a pager, a
// terminal held with Ctrl-S), but once an end signal has come in orderly
// mode a write that it does not take goes within a moment: the end never
// waits behind the screen. The alarm turns a wait for ever into a failure.
TEST(LinuxConsole, OnceAnEndSignalHasComeAScreenThatDoesNotReadHoldsUpNoWrite) {
    Pipe in;
    test::StuckPipe out(true);
    LinuxConsole console(in.read_end(), out.write_end());
    catch_end_signals(EndSignals::orderly);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(end_signal_arrived());
    ::alarm(20);
    console.write("End programm\n", 13);
    ::alarm(0);
    catch_end_signals(EndSignals::immediate);
    release_end_signals();
    EXPECT_EQ(out.take(), "");
}

}  // namespace
}  // namespace tov::host
