// The main program: start-up, banner, help, the command line, the serving loop and the end.
#include <gtest/gtest.h>

#include "host/pure/cp866.h"
#include "protocol/codes.h"
#include "server/program.h"
#include "server_fixture.h"

namespace tov::test {
namespace {

using sim::Bytes;

class Program : public ServerTest {
protected:
    int run(Session& s, std::vector<std::string> args) {
        args.insert(args.begin(), "tov");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return run_program(s, static_cast<int>(argv.size()), argv.data());
    }
    int run(std::vector<std::string> args) { return run(session, std::move(args)); }
};

const std::string BANNER = std::string("\n     ╔═══════════════════════════════════╗"_cp866) +
                           "\n     ║                                   ║"_cp866 +
                           "\n     ║ -= Tervask-Obrin-Velamor v1.12 =- ║"_cp866 +
                           "\n     ║                                   ║"_cp866 +
                           "\n     ╚═══════════════════════════════════╝"_cp866;
const std::string RULE17 = "─────────────────"_cp866;
const std::string RULE25 = "─────────────────────────"_cp866;

TEST_F(Program, StartsWithThePulseThenBannerAndStartLineAndEndsOnSpace) {
    sim.console.press(' ');
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(sim.trace.text(0, 3), "C0C delay50 C08");  // before any data-register write
    EXPECT_EQ(sim.console.clears(), 1);
    EXPECT_EQ(sim.console.output(), BANNER + "\n09:05:07 " + RULE17 + " start " + RULE25 + "\n09:05:07 " + RULE17 +
                                        " End programm " + RULE25 + "\n");
}

TEST_F(Program, HelpText) {
    sim.console.press(' ');
    run({"/?x"});
    const std::string help =
        std::string("\n        Tervask-Obrin-Velamor help.\n"
                    "                Командная строка:\n"
                    "S_          окончить работу\n"
                    "I_          передать информацию о статусе\n"
                    "U_<line>    выполнить команду ДОС\n"
                    "H_1/0       установить/сбросит флаг приема в HOBETA-формате\n"
                    "E_1/0       установить/сбросит флаг 'удалять переданные файлы'\n"
                    "D_          передать содержимое текущего директория\n"
                    "C_<path>    сменить текущий директорий. Путь указывать полностью!\n"
                    "O_<mask>    передать файлы по маске\n"
                    "B_<line>    передать строку\n"
                    "Z_<0...4>   сменить диск на ММД\n"
                    "\n                   Удаленное управление:\n"
                    "Первый символ \"\x15\" 21 #15, затем буква команды \"S,I,U,H,E,D,C,O,B,Z\"\n"
                    "после нее обязательно ПРОБЕЛ! После пробела параметры команды.\n"_cp866);
    EXPECT_NE(sim.console.output().find(" start " + RULE25 + help + "\n09:05:07 " + RULE17 + " End programm"),
              std::string::npos);
}

TEST_F(Program, CommandLineRunsInOrderAndSEndsAtOnce) {
    EXPECT_EQ(run({"H_0", "/?", "x", "q_", "S_", "E_1"}), 0);
    std::string out = sim.console.output();
    std::size_t hobeta = out.find("set HOBETA=0");
    std::size_t help = out.find("Tervask-Obrin-Velamor help.");
    std::size_t end = out.find(" End programm ");
    ASSERT_NE(hobeta, std::string::npos);
    EXPECT_LT(hobeta, help);
    EXPECT_LT(help, end);
    EXPECT_FALSE(logged("set ERASE"));  // after S nothing more is looked at
    EXPECT_FALSE(session.settings.erase);
    EXPECT_EQ(sim.console.key_tests(), 0u);  // the loop never began
    EXPECT_EQ(out.substr(out.size() - 1), "\n");
}

TEST_F(Program, OtherKeysAreConsumedAndOnlySpaceEnds) {
    sim.console.press("q ");
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(sim.console.key_tests(), 2u);
}

TEST_F(Program, FramesGoToTheHandlerTheyAreFor) {
    struct Case {
        Bytes frame;
        const char* handled;  // the line the handler logs, or nullptr
    } cases[] = {
        {{SI}, "ask version"},
        {{SI, 0}, nullptr},
        {{NAK, 'I', BLANK}, "ask info"},
        {{NAK, 'i', BLANK, 'x'}, "ask info"},
        {{NAK, 'S'}, nullptr},
        {{NAK, 'D', 'x', 'y'}, nullptr},
        {{ESC, 'd', 0, 0, 0}, "in file(s)"},
        {{ESC, 'd', 0, 0}, nullptr},
        {{ESC, 'd', 0, 0, 0, 0}, nullptr},
        {{0x41}, nullptr},
    };
    for (const Case& c : cases) {
        SimHost host;
        Disk d;
        Session s(host.link, services(host, d));
        host.cable.run([&](sim::Peer& peer) { peer.send(c.frame); });
        host.press_when_script_ends();
        run(s, {});
        std::string out = host.console.output();
        // Between "start" and "End programm" there is the handler's line, or nothing.
        std::size_t from = out.find(" start ") + 7 + RULE25.size();
        std::string served = out.substr(from, out.find(" End programm ") - from);
        if (c.handled == nullptr) {
            // Only the time of the end line stands between the two lines.
            EXPECT_EQ(served.size(), 10u + RULE17.size()) << sim::hex(c.frame) << sim::utf8(served);
        } else {
            EXPECT_NE(served.find(std::string(" ") + c.handled + " "), std::string::npos)
                << sim::hex(c.frame) << sim::utf8(served);
        }
    }
}

TEST_F(Program, AfterABatchTheLastFrameIsTestedAsACommand) {
    // The peer answers every request for block 1 with a frame that is also a
    // remote command, until the PC gives up; the main loop then serves that
    // frame, the last one the batch received.
    sim.cable.run([](sim::Peer& peer) {
        peer.send(Bytes{ESC, 'd', 0, 0, 0});
        for (int i = 0; i < 10; ++i) peer.expect_code(SYN);
        for (int i = 0; i < 19; ++i) {
            peer.expect_code(CODE_C);
            peer.send(Bytes{NAK, 'H', BLANK, '0'});
        }
    });
    sim.press_when_script_ends();
    run({});
    EXPECT_TRUE(logged("set HOBETA=0"));
    EXPECT_FALSE(session.settings.hobeta);
}

}  // namespace
}  // namespace tov::test
