// The letter commands.
#include <gtest/gtest.h>

#include "host/pure/cp866.h"
#include "protocol/codes.h"
#include "server/commands.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

class Commands : public ServerTest {
protected:
    // Runs a command while `host`'s Spectrum plays `script`.
    void run_with(Session& s, SimHost& host, const std::string& text, const std::function<void(sim::Peer&)>& script) {
        host.cable.run(script);
        command(s, text);
        host.cable.read_status();
        host.cable.close();
    }
    // Runs a command while the peer takes every frame, and returns the frames.
    std::vector<Bytes> run_taking_frames(const std::string& text, int frames) {
        std::vector<Bytes> got;
        run_with(session, sim, text, [&](sim::Peer& peer) {
            for (int i = 0; i < frames; ++i) {
                auto f = peer.receive(sim::SPECTRUM_WAIT);
                if (!f) return;
                got.push_back(*f);
            }
        });
        return got;
    }
    std::string current_dir() {
        char dir[200];
        session.files.current_dir(dir, sizeof dir);
        return dir;
    }
};

TEST_F(Commands, IgnoredLettersDoNothing) {
    for (const char* c : {"A_", "F_", "G_", "J_", "K_", "L_", "M_", "N_", "P_", "Q_", "R_", "T_", "V_", "W_", "X_",
                          "Y_", "1_", "?_", "a_", "@_", "[_", "\x80_"}) {
        command(c);
        EXPECT_EQ(sim.console.output(), "") << c;
        EXPECT_FALSE(session.end_requested) << c;
    }
    EXPECT_EQ(sim.trace.events().size(), 0u);
}

TEST_F(Commands, SettingsTakeOneOnlyFromALeadingOne) {
    struct Case {
        const char* command;
        bool hobeta;
        bool erase;
        const char* logged;
    } cases[] = {
        {"H_0", 0, 0, "set HOBETA=0"}, {"h_1", 1, 0, "set HOBETA=1"}, {"H_10", 1, 0, "set HOBETA=1"},
        {"H_", 0, 0, "set HOBETA=0"},  {"H_x", 0, 0, "set HOBETA=0"}, {"H_2", 0, 0, "set HOBETA=0"},
        {"E_1", 1, 1, "set ERASE=1"},  {"e_0", 1, 0, "set ERASE=0"},  {"E  1", 1, 0, "set ERASE=0"},
    };
    for (const Case& c : cases) {
        session.settings = Settings{};
        sim.console.clear_output();
        command(c.command);
        EXPECT_EQ(session.settings.hobeta, c.hobeta) << c.command;
        EXPECT_EQ(session.settings.erase, c.erase) << c.command;
        EXPECT_EQ(sim.console.output(), std::string("\n09:05:07 ") + "───────────────── "_cp866 + c.logged +
                                            " ─────────────────────────"_cp866)
            << c.command;
    }
}

TEST_F(Commands, StringIsCutAtItsFirstBlank) {
    auto frames = run_taking_frames("B hi you", 1);
    EXPECT_EQ(frames, (std::vector<Bytes>{{'h', 'i'}}));
    EXPECT_TRUE(logged(" transmit string "));
    EXPECT_EQ(sim.trace.delays().front(), 100);  // the pause before the text
}

TEST_F(Commands, EmptyStringSendsAnEmptyFrame) {
    auto frames = run_taking_frames("B ", 1);
    // One frame of no bytes, which differs from no frame at all.
    EXPECT_EQ(frames, std::vector<Bytes>{Bytes{}});
}

TEST_F(Commands, ShellCommandRunsTheParameterUpToItsFirstBlankOrCr) {
    struct Case {
        const char* command;
        bool started;
        const char* line;
        Bytes end;
    } cases[] = {
        {"u dir /w", true, "dir", {'\r', 'e', 'n', 'd', '=', '0', '\r'}},
        {"U_ls\r-l", true, "ls", {'\r', 'e', 'n', 'd', '=', '0', '\r'}},
        {"U_true", false, "true", {'\r', 'e', 'n', 'd', '=', '-', '1', '\r'}},
    };
    for (const Case& c : cases) {
        SimHost host;
        Session s(host.link, services(host));
        shell.lines.clear();
        shell.started = c.started;
        std::vector<Bytes> got;
        run_with(s, host, c.command, [&](sim::Peer& peer) {
            for (int i = 0; i < 2; ++i) got.push_back(peer.expect_frame(sim::SPECTRUM_WAIT));
        });
        EXPECT_EQ(shell.lines, std::vector<std::string>{c.line}) << c.command;
        EXPECT_EQ(got, (std::vector<Bytes>{{'\r', 's', 't', 'a', 'r', 't'}, c.end})) << c.command;
        std::string out = host.console.output();
        EXPECT_NE(out.find(std::string("\n Выполнить  "_cp866) + c.line + "\n"), std::string::npos) << c.command;
        EXPECT_LT(out.find(" start command "), out.find(" end command ")) << c.command;
    }
}

TEST_F(Commands, EndSetsTheRequestAfterItsLine) {
    command("s_");
    EXPECT_TRUE(session.end_requested);
    EXPECT_EQ(screen(), std::string("\n09:05:07 ") + "───────────────── End programm ─────────────────────────"_cp866 + "\n");
}

TEST_F(Commands, DriveChangeOnTheSpectrum) {
    std::vector<Bytes> got;
    sim.cable.run([&](sim::Peer& peer) {
        got.push_back(peer.expect_frame(sim::SPECTRUM_WAIT));  // the command frame
        peer.send_code(SYN);
        got.push_back(peer.expect_frame());  // 'C' for block 1
        peer.send(Bytes{0x41, 0x42});        // something of its own: no block
        // The loop stops at the first wait without a frame. Its bound of 40 leaves room for up to
        // 20 repeated requests before the twenty CAN codes.
        for (int i = 0; i < 40; ++i) {
            auto f = peer.receive(400'000);
            if (!f) break;
            got.push_back(*f);
        }
    });
    command("Z_2");
    EXPECT_EQ(got[0], (Bytes{ESC, 'K', 0x02, 0x02, 0x00}));
    EXPECT_EQ(got[1], Bytes{CODE_C});
    // The block request goes on asking, then the twenty CAN codes follow.
    int cans = 0;
    for (const auto& f : got) cans += f == Bytes{CAN};
    EXPECT_GE(cans, 20);
    // The digit counts from A: 2 gives C here, and 4 gives E in the next test.
    EXPECT_TRUE(screen().ends_with("\n   Переключились на диск [C]"_cp866));
}

TEST_F(Commands, DriveChangeEndsWithItsLineWhateverThePeerDoes) {
    command("Z_4");  // nobody answers
    EXPECT_TRUE(screen().ends_with("\n   Переключились на диск [E]"_cp866));
    EXPECT_NE(screen().find("не отвечает"_cp866), std::string::npos);
}

TEST_F(Commands, ChangeDir) {
    disk.tree.dir("GAMES/ELITE");
    disk.tree.dir("other/deep");
    disk.files.map_drive('D', disk.tree.path("other"));
    // The rows build on each other: each starts in the directory the row before left, so "C_ELITE"
    // is found only because "C_games" went first. Keep their order.
    struct Case {
        const char* command;
        const char* dir;
    } cases[] = {
        {"C_games", "C:\\GAMES"},               // no drive G: the directory of the current drive
        {"C_ELITE", "C:\\GAMES\\ELITE"},        // relative, and a name in the wrong case
        {"C_..\\..\\..", "C:\\"},              // never above the root
        {"C_D:\\deep", "D:\\deep"},            // a drive letter selects that drive
        {"C_C:/GAMES/elite", "C:\\GAMES\\ELITE"},
        {"C_Q:\\", "C:\\GAMES\\ELITE"},        // an unmapped drive changes nothing
        {"C_\\", "C:\\"},
    };
    for (const Case& c : cases) {
        sim.console.clear_output();
        command(c.command);
        EXPECT_EQ(current_dir(), c.dir) << c.command;
        // The line repeats the parameter as typed, not the directory reached, and it appears even
        // for "Q:\", which changes nothing.
        EXPECT_TRUE(screen().ends_with(std::string("\n    Переход на "_cp866) + (c.command + 2))) << c.command;
        EXPECT_TRUE(logged(" change dir ")) << c.command;
    }
}

}  // namespace
}  // namespace tov::test
