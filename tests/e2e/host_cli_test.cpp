// The built tov as a user runs it: usage errors, a missing port, --help, and
// a session on the virtual cable against an idle Spectrum that ends by a
// key, by the peer hanging up or by a signal, with the terminal given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/pure/cp866.h"
#include "support/child_process.h"
#include "sim/cable.h"
#include "support/socket_peer.h"
#include "support/temp_tree.h"

namespace tov {
namespace {

using namespace std::string_literals;

const std::string TOV = TOV_BINARY_DIR "/tov";
const std::vector<std::string> UTF8 = test::child_environment({"LC_ALL=C.UTF-8"});
const std::vector<std::string> PLAIN = test::child_environment({"LC_ALL=C"});

// A Spectrum that is switched on and does nothing: both its lines stay low.
class IdleSpectrum : public host::Port {
public:
    void write_data(std::uint8_t) override { ++data_writes; }
    void write_control(std::uint8_t v) override { controls.push_back(v); }
    std::uint8_t read_status() override { return 0x00; }
    std::atomic<int> data_writes{0};
    std::vector<std::uint8_t> controls;
};

// The last line of the output that has text on it.
std::string last_line(const std::string& out) {
    std::vector<std::string> lines = test::lines_of(out);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->empty()) return *it;
    return "";
}

TEST(TovBinary, AMissingPortIsOneLineOnStderrAndStatusOne) {
    test::ChildRun run = test::run_child(TOV, {"--port=/dev/parport9"}, UTF8);
    ASSERT_TRUE(run.end.ended);
    EXPECT_EQ(run.end.exit_status, 1);
    EXPECT_EQ(run.out, "") << "nothing is printed before the port is open";
    std::vector<std::string> lines = test::lines_of(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(run.err.back(), '\n');
    EXPECT_EQ(lines[0].rfind("tov: port /dev/parport9: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("--port="), std::string::npos) << "it says how to choose another port";
}

TEST(TovBinary, AGpioChipThatCannotBeUsedIsOneLineOnStderrAndStatusOne) {
    struct Case {
        const char* port;
        const char* in_message;
    };
    for (const Case& c : {Case{"gpio:/dev/gpiochip9", "no GPIO chip /dev/gpiochip9 (gpioinfo lists the chips"},
                          Case{"gpio:gpiochip9", "no GPIO chip /dev/gpiochip9"},
                          Case{"gpio:/dev/null", "/dev/null is no GPIO chip"}}) {
        test::ChildRun run = test::run_child(TOV, {std::string("--port=") + c.port}, UTF8);
        ASSERT_TRUE(run.end.ended) << c.port;
        EXPECT_EQ(run.end.exit_status, 1) << c.port;
        EXPECT_EQ(run.out, "") << c.port;
        std::vector<std::string> lines = test::lines_of(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind(std::string("tov: port ") + c.port + ": ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.in_message), std::string::npos) << lines[0];
    }
}

TEST(TovBinary, HelpAskedWithoutAWorkingPortComesBeforeThePortError) {
    for (const char* argument : {"/?", "/?x"}) {
        test::ChildRun run = test::run_child(TOV, {"--port=/dev/parport9", "H_0", argument}, UTF8);
        ASSERT_TRUE(run.end.ended);
        EXPECT_EQ(run.end.exit_status, 1) << argument;
        EXPECT_EQ(run.out.rfind("\n        Tervask-Obrin-Velamor help.\n", 0), 0u) << argument << ": " << run.out;
        EXPECT_NE(run.out.find("после нее обязательно ПРОБЕЛ!"), std::string::npos) << argument;
        EXPECT_EQ(run.out.find("start"), std::string::npos) << "nothing of the program but its help";
        EXPECT_EQ(test::lines_of(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("tov: port /dev/parport9: ", 0), 0u) << run.err;
    }
}

TEST(TovBinary, UsageErrorsAreOneLineAndStatusTwo) {
    for (const char* argument :
         {"--frobnicate", "--port=lpt1", "--drive=D=/no/such/dir", "--drive=D", "--gpio-lines=17,27,22,23"}) {
        test::ChildRun run = test::run_child(TOV, {"H_0", argument, "--port=/dev/parport9"}, UTF8);
        ASSERT_TRUE(run.end.ended);
        EXPECT_EQ(run.end.exit_status, 2) << argument;
        EXPECT_EQ(run.out, "") << argument;
        EXPECT_EQ(test::lines_of(run.err).size(), 1u) << argument << ": " << run.err;
        EXPECT_EQ(run.err.rfind("tov: ", 0), 0u) << run.err;
    }
}

TEST(TovBinary, HelpShowsTheHostOptionsAndTheProgramsHelpWithoutAPort) {
    test::ChildRun run = test::run_child(TOV, {"--port=/dev/parport9", "--help"}, UTF8);
    ASSERT_TRUE(run.end.ended);
    EXPECT_EQ(run.end.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("--port=unix:PATH"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--drive=X=DIR"), std::string::npos);
    EXPECT_NE(run.out.find("--charset=NAME"), std::string::npos);
    EXPECT_NE(run.out.find("Командная строка"), std::string::npos);
}

// The console's character set from each kind of environment (none of the
// ru_RU locales is installed, so setlocale fails for them), and from
// --charset. The help's NAK byte shows as the glyph §, or as '?' where the
// set has no §; no byte of the output is a control code but LF.
TEST(TovBinary, WritesTheConsoleInTheCharacterSetOfItsEnvironment) {
    const std::string UTF8_WORD = "Командная строка";
    const std::string KOI8_WORD = "\xeb\xcf\xcd\xc1\xce\xc4\xce\xc1\xd1 \xd3\xd4\xd2\xcf\xcb\xc1";
    const std::string CP1251_WORD = "\xca\xee\xec\xe0\xed\xe4\xed\xe0\xff \xf1\xf2\xf0\xee\xea\xe0";
    const std::string CP866_WORD = "Командная строка"_cp866;
    struct Case {
        std::vector<std::string> settings;
        std::vector<std::string> options;
        std::string word;  // "Командная строка" of help line 2
        std::string nak;   // help line 14's NAK byte between its quotes
    };
    const std::vector<Case> cases = {
        {{"LC_ALL=C.UTF-8"}, {}, UTF8_WORD, "\"§\""},
        {{"LC_ALL=C"}, {}, UTF8_WORD, "\"§\""},
        {{"LC_ALL=POSIX"}, {}, UTF8_WORD, "\"§\""},
        {{}, {}, UTF8_WORD, "\"§\""},
        {{"LANG=ru_RU.UTF-8"}, {}, UTF8_WORD, "\"§\""},
        {{"LC_CTYPE=ru_RU.KOI8-R", "LANG=ru_RU.UTF-8"}, {}, KOI8_WORD, "\"?\""},
        {{"LC_ALL=ru_RU.CP1251", "LC_CTYPE=ru_RU.KOI8-R"}, {}, CP1251_WORD, "\"\xa7\""},
        {{"LANG=ru_RU.CP866"}, {}, CP866_WORD, "\"?\""},
        {{"LC_ALL=C.UTF-8"}, {"--charset=KOI8-R"}, KOI8_WORD, "\"?\""},
        {{"LC_ALL=C"}, {"--charset=cp1251"}, CP1251_WORD, "\"\xa7\""},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& s : c.settings) what += s + " ";
        for (const std::string& s : c.options) what += s + " ";
        std::vector<std::string> args = c.options;
        args.push_back("--help");
        test::ChildRun run = test::run_child(TOV, args, test::child_environment(c.settings));
        ASSERT_TRUE(run.end.ended) << what;
        EXPECT_EQ(run.end.exit_status, 0) << what << run.err;
        EXPECT_NE(run.out.find(c.word), std::string::npos) << what;
        EXPECT_NE(run.out.find(c.nak), std::string::npos) << what;
        for (char b : run.out) {
            const bool control = static_cast<unsigned char>(b) < 0x20 && b != '\n';
            ASSERT_FALSE(control) << what << ": byte " << int(b);
        }
    }
    test::ChildRun bad = test::run_child(TOV, {"--charset=NO-SUCH-SET", "--help"}, UTF8);
    EXPECT_EQ(bad.end.exit_status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("tov: --charset=NO-SUCH-SET: ", 0), 0u) << bad.err;
}

// A letter command with Cyrillic in it, typed in the terminal's character set:
// the shell gets the same command line in each, so the file it makes has the
// same (UTF-8) name on the disk.
TEST(TovBinary, ArgumentsReachTheProgramInCp866FromTheTerminalsCharacterSet) {
    struct Case {
        std::vector<std::string> settings;
        std::vector<std::string> options;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {{"LC_ALL=C.UTF-8"}, {}, "U_echo>ЖУК.txt"},
        {{"LC_ALL=C"}, {}, "U_echo>ЖУК.txt"},  // C: UTF-8
        {{"LC_ALL=C"}, {"--charset=KOI8-R"}, "U_echo>\xf6\xf5\xeb.txt"},
        {{"LANG=ru_RU.CP1251"}, {}, "U_echo>\xc6\xd3\xca.txt"},
        {{"LANG=ru_RU.CP866"}, {}, "U_echo>"s + "ЖУК"_cp866 + ".txt"},
    };
    for (const Case& c : cases) {
        test::TempTree tree;
        IdleSpectrum spectrum;
        test::SocketPeer peer(spectrum);
        std::vector<std::string> args = c.options;
        args.push_back(peer.port_option());
        args.push_back(c.argument);
        args.push_back("S_");
        test::ChildRun run = test::run_child(TOV, args, test::child_environment(c.settings), "", tree.root());
        ASSERT_TRUE(run.end.ended);
        EXPECT_EQ(run.end.exit_status, 0) << run.err;
        ASSERT_TRUE(tree.has("ЖУК.txt")) << c.argument << ": " << run.out << run.err;
        EXPECT_EQ(tree.read("ЖУК.txt"), "\n") << c.argument;
    }
}

// Nothing reaches the core that it would take for other characters: a
// character CP866 lacks, and every kind of malformed UTF-8, is a usage error
// that names the argument.
TEST(TovBinary, AnArgumentThatHasNoCp866FormIsAUsageError) {
    const std::vector<std::string> arguments = {
        "B_größer",                // ö and ß are not in CP866
        "B_A\xC0\x80" "B",         // an overlong NUL
        "B_\xE0\x80\xAF",           // an overlong '/'
        "B_\xF0\x82\x82\xAC",        // an overlong euro sign
        "B_\xED\xA0\x80",           // a surrogate
        "B_\xF4\x90\x80\x80",        // above U+10FFFF
        "B_\xD0",                 // cut short at the end
        "B_\xE2\x82x",             // cut short by a plain character
        "B_\x80",                 // a lone continuation byte
        "B_\xFF",
    };
    for (const std::string& argument : arguments) {
        test::ChildRun run = test::run_child(TOV, {"--port=/dev/parport9", "H_0", argument}, UTF8);
        ASSERT_TRUE(run.end.ended);
        EXPECT_EQ(run.end.exit_status, 2) << argument;
        EXPECT_EQ(run.out, "") << argument;
        EXPECT_EQ(run.err, "tov: argument '" + argument + "' " +
                               (argument == "B_größer" ? "holds 'ö', which code page 866 lacks" : "is not valid UTF-8") +
                               "\n");
    }
    // In KOI8-R the same bytes are characters: 0xC0 is 'ю'. (The missing port is found later.)
    test::ChildRun koi8 = test::run_child(TOV, {"--charset=KOI8-R", "--port=/dev/parport9", "B_\xC0"}, UTF8);
    EXPECT_EQ(koi8.end.exit_status, 1) << koi8.err;
    // KOI8-R's 0x93 is '⌠', which CP866 lacks; the message shows it in KOI8-R.
    koi8 = test::run_child(TOV, {"--charset=KOI8-R", "--port=/dev/parport9", "B_\x93"}, UTF8);
    EXPECT_EQ(koi8.end.exit_status, 2);
    EXPECT_EQ(koi8.err, "tov: argument 'B_\x93' holds '\x93', which code page 866 lacks\n");
}

// tov with a terminal on its standard input.
class TerminalSession {
public:
    TerminalSession() {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(::tcgetattr(slave, &before), 0);
    }
    ~TerminalSession() {
        ::close(slave);
        ::close(master);
    }
    tcflag_t key_flags() const {
        termios now{};
        EXPECT_EQ(::tcgetattr(slave, &now), 0);
        return now.c_lflag & (ICANON | ECHO);
    }
    int master = -1;
    int slave = -1;
    termios before{};
};

TEST(TovBinary, ServesAnIdleSpectrumAndEndsOnASpace) {
    struct Case {
        const char* locale;
        std::vector<std::string> environment;
        std::string banner_corner;  // the banner's first character
        std::string end_line;
    };
    const std::vector<Case> cases = {
        {"UTF-8", UTF8, "╔", "End programm"},
        {"C", PLAIN, "╔", "End programm"},
    };
    for (const Case& c : cases) {
        IdleSpectrum spectrum;
        test::SocketPeer peer(spectrum);
        TerminalSession terminal;
        test::ChildProcess tov(TOV, {peer.port_option()}, c.environment, "", terminal.slave);
        ASSERT_TRUE(tov.wait_for_stdout("start")) << c.locale << ": " << tov.out() << tov.err();
        EXPECT_NE(tov.out().find(c.banner_corner), std::string::npos) << c.locale;
        ASSERT_EQ(::write(terminal.master, " ", 1), 1);
        test::ChildEnd end = tov.wait();
        ASSERT_TRUE(end.ended) << c.locale;
        EXPECT_EQ(end.exit_status, 0) << c.locale << ": " << tov.err();
        EXPECT_NE(last_line(tov.out()).find(c.end_line), std::string::npos) << c.locale << ": " << tov.out();
        EXPECT_EQ(tov.err(), "");
        ASSERT_TRUE(peer.wait_until_closed(test::CHILD_END_WAIT_MS));
        EXPECT_EQ(peer.protocol_error(), "");
        EXPECT_EQ(spectrum.controls, (std::vector<std::uint8_t>{0x0C, 0x08})) << "the start-up pulse crossed the cable";
        EXPECT_GT(peer.status_reads(), 0u);
    }
}

TEST(TovBinary, EndOfInputIsNoKeyAndAPeerThatHangsUpEndsTovWithStatusOne) {
    // Other keys, then the end of input: tov serves on until the peer hangs up.
    IdleSpectrum spectrum;
    test::SocketPeer peer(spectrum);
    peer.hang_up_after(20'000);
    test::ChildRun run = test::run_child(TOV, {peer.port_option()}, UTF8, "xq\n");
    ASSERT_TRUE(run.end.ended);
    EXPECT_EQ(run.end.exit_status, 1);
    EXPECT_EQ(peer.status_reads(), 20'000u);
    EXPECT_EQ(run.err, "tov: the peer at " + peer.port_option().substr(7) + " closed the connection\n");
    EXPECT_NE(run.out.find("start"), std::string::npos);
    EXPECT_EQ(run.out.find("End programm"), std::string::npos);
}

TEST(TovBinary, RunsCommandsInTheDirectoryItWasStartedIn) {
    test::TempTree tree{"tov-e2e"};
    const std::string dir = tree.root();
    IdleSpectrum spectrum;
    test::SocketPeer peer(spectrum);
    test::ChildRun run = test::run_child(TOV, {peer.port_option(), "U_pwd>mark", "S_"}, UTF8, "", dir);
    ASSERT_TRUE(run.end.ended);
    EXPECT_EQ(run.end.exit_status, 0) << run.err;
    EXPECT_EQ(tree.read("mark"), dir + "\n");
}

TEST(TovBinary, AnswersTheSimulatedSpectrumsVersionRequestOverTheSocket) {
    test::TempTree tree{"tov-e2e"};
    const std::string dir = tree.root();
    sim::Cable cable;
    cable.queue_send({0x0F});  // SI: the version request
    cable.queue_receive();
    test::SocketPeer peer(cable);
    peer.hang_up_when([&cable] { return !cable.received().empty(); });
    test::ChildProcess tov(TOV, {peer.port_option()}, UTF8, dir);
    test::ChildEnd end = tov.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_status, 1) << "the peer hung up once it had the answer";
    EXPECT_NE(tov.out().find("ask version"), std::string::npos) << tov.out();
    ASSERT_TRUE(peer.wait_until_closed(test::CHILD_END_WAIT_MS));
    EXPECT_EQ(peer.protocol_error(), "");
    ASSERT_EQ(cable.received().size(), 1u) << tov.out() << tov.err();
    const std::string answer(cable.received()[0].begin(), cable.received()[0].end());
    EXPECT_NE(answer.find("Tervask-Obrin-Velamor"), std::string::npos) << answer;
    // Drive C: is the directory tov was started in, and tov starts at its root.
    EXPECT_NE(answer.find("\rC:\\\r"), std::string::npos) << answer;
}

TEST(TovBinary, GivesTheTerminalBackAtEveryEnd) {
    enum class End { Space, PeerHangsUp, Terminate, Interrupt };
    struct Case {
        const char* name;
        End how;
        int exit_status;
        int signal;
    };
    const std::vector<Case> cases = {
        {"space", End::Space, 0, 0},
        {"peer hangs up", End::PeerHangsUp, 1, 0},
        {"SIGTERM", End::Terminate, -1, SIGTERM},
        {"SIGINT", End::Interrupt, -1, SIGINT},
    };
    for (const Case& c : cases) {
        TerminalSession terminal;
        ASSERT_EQ(terminal.key_flags(), static_cast<tcflag_t>(ICANON | ECHO));
        IdleSpectrum spectrum;
        test::SocketPeer peer(spectrum);
        // Hung up after some answers: a peer gone before its first answer is told apart.
        if (c.how == End::PeerHangsUp) peer.hang_up_after(1000);
        test::ChildProcess tov(TOV, {peer.port_option()}, UTF8, "", terminal.slave);
        ASSERT_TRUE(tov.wait_for_stdout("start")) << c.name << ": " << tov.err();
        // Key mode is set before the program starts, so before "start".
        EXPECT_EQ(terminal.key_flags(), 0u) << c.name << ": non-canonical, no echo while serving";
        switch (c.how) {
        case End::Space:
            // A lone space, no line end: only a non-canonical terminal passes it on.
            ASSERT_EQ(::write(terminal.master, " ", 1), 1);
            break;
        case End::PeerHangsUp:
            break;
        case End::Terminate:
            ::kill(tov.pid(), SIGTERM);
            break;
        case End::Interrupt:
            ::kill(tov.pid(), SIGINT);
            break;
        }
        test::ChildEnd end = tov.wait();
        ASSERT_TRUE(end.ended) << c.name;
        EXPECT_EQ(end.exit_status, c.exit_status) << c.name;
        EXPECT_EQ(end.signal, c.signal) << c.name;
        if (c.how == End::PeerHangsUp) {
            // It hung up with tov's next status read unread: tov sees a reset.
            EXPECT_EQ(tov.err(), "tov: the peer at " + peer.port_option().substr(7) + " closed the connection\n");
        }
        if (c.signal != 0) {
            EXPECT_EQ(tov.err(), "tov: interrupted\n") << c.name;
        }
        EXPECT_EQ(terminal.key_flags(), static_cast<tcflag_t>(ICANON | ECHO)) << c.name << ": the terminal is back";
    }
}

}  // namespace
}  // namespace tov
