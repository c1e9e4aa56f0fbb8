#include "server/program.h"

#include <cstring>
#include <string_view>

#include "host/pure/cp866.h"
#include "host/host.h"
#include "host/version.h"
#include "images/image.h"
#include "images/receive.h"
#include "link/frame.h"
#include "protocol/codes.h"
#include "protocol/log.h"
#include "server/commands.h"
#include "server/reports.h"

namespace tov {

namespace {
constexpr char KEY_END = ' ';

// The banner's title and --version say the same version.
constexpr bool title_carries_version() {
    const std::string_view title(PROGRAM_TITLE);
    const std::string_view version(host::TOV_VERSION);
    const std::size_t at = title.find(version);
    return at != std::string_view::npos && at > 0 && title[at - 1] == 'v' && title.substr(at + version.size(), 1) == " ";
}
static_assert(title_carries_version(), "PROGRAM_TITLE names the version of host/version.h");

void show_banner(host::Console& console) {
    host::print(console, "\n     ╔═══════════════════════════════════╗"_cp866);
    host::print(console, "\n     ║                                   ║"_cp866);
    host::print(console, "\n     ║ %s ║"_cp866, PROGRAM_TITLE);
    host::print(console, "\n     ║                                   ║"_cp866);
    host::print(console, "\n     ╚═══════════════════════════════════╝"_cp866);
}

// The command-line tests, both made on every argument.
void run_argument(Session& s, char* argument) {
    if (argument[0] == '/' && argument[1] == '?') show_help(s.console);
    if (argument[0] != 0 && argument[1] == '_') run_command(s, argument);
}

// Hands a received frame to the handlers whose test it meets. The tests are
// made one after the other, each on s.rx as the handler before left it.
void serve_frame(Session& s) {
    const Frame& rx = s.rx;
    if (rx.length == 1 && rx.payload[0] == SI) report_version(s);
    if (rx.length == COMMAND_FRAME_LENGTH && rx.payload[0] == ESC && rx.payload[1] == CMD_FILES) receive_files(s);
    if (rx.length > 2 && rx.payload[0] == NAK && rx.payload[2] == BLANK) run_command(s, payload_text(s.rx) + 1);
}

int end_program(Session& s) {
    log_program_end(s);
    return 0;
}
}  // namespace

void show_help(host::Console& console) {
    static constexpr const char* lines[] = {
        "\n        Tervask-Obrin-Velamor help.\n"_cp866,
        "                Командная строка:\n"_cp866,
        "S_          окончить работу\n"_cp866,
        "I_          передать информацию о статусе\n"_cp866,
        "U_<line>    выполнить команду ДОС\n"_cp866,
        "H_1/0       установить/сбросит флаг приема в HOBETA-формате\n"_cp866,
        "E_1/0       установить/сбросит флаг 'удалять переданные файлы'\n"_cp866,
        "D_          передать содержимое текущего директория\n"_cp866,
        "C_<path>    сменить текущий директорий. Путь указывать полностью!\n"_cp866,
        "O_<mask>    передать файлы по маске\n"_cp866,
        "B_<line>    передать строку\n"_cp866,
        "Z_<0...4>   сменить диск на ММД\n"_cp866,
        "\n                   Удаленное управление:\n"_cp866,
        "Первый символ \"\x15\" 21 #15, затем буква команды \"S,I,U,H,E,D,C,O,B,Z\"\n"_cp866,
        "после нее обязательно ПРОБЕЛ! После пробела параметры команды.\n"_cp866,
    };
    // The lines are tov's own layout, line feeds and all; the console shows
    // the NAK byte of the remote-control line as its glyph.
    for (const char* line : lines) console.write(line, std::strlen(line));
}

int run_program(Session& s, int argc, char** argv) {
    s.link.open();
    s.console.clear_screen();
    show_banner(s.console);
    log_section(s, "start");
    for (int i = 1; i < argc; ++i) {
        run_argument(s, argv[i]);
        if (s.end_requested) return 0;
    }
    // Turns in a row with no start request, no frame and no start handshake
    // under way, up to IDLE_TURNS_BEFORE_PAUSE; from then on the line is idle
    // and the loop rests after each turn. (A start answered in one turn may
    // complete in the next, so the frame counts as well as the request.)
    std::uint16_t idle_turns = 0;
    std::uint16_t owed_rests = 0;  // leased turns run without their rest
    constexpr auto LEASED_REST_US = static_cast<std::uint16_t>(IDLE_PAUSE_US * IDLE_LEASED_TURNS);
    static_assert(IDLE_PAUSE_US * IDLE_LEASED_TURNS <= host::IDLE_PAUSE_LIMIT_US);
    for (;;) {
        const bool resting = idle_turns == IDLE_TURNS_BEFORE_PAUSE;
        // A poll whose reads are all known cannot see a request.
        const bool known = resting && s.link.listen_is_known();
        const std::uint16_t requests_before = s.link.start_requests();
        bool framed = false;
        if (resting) {
            // On an idle line one listen poll is enough to see a request:
            // it answers it at once, and the next turn's full listen window
            // completes the start. (With no request answered a single poll
            // cannot complete one.)
            s.link.listen_for_start();
        } else {
            framed = receive_frame(s);
            if (framed) {
                serve_frame(s);
                if (s.end_requested) return 0;
            }
        }
        if (s.console.key_waiting() && s.console.read_key() == KEY_END) break;
        if (framed || s.link.start_requests() != requests_before || s.link.start_answered()) {
            idle_turns = 0;
        } else if (idle_turns < IDLE_TURNS_BEFORE_PAUSE) {
            ++idle_turns;
        }
        const bool idle = idle_turns == IDLE_TURNS_BEFORE_PAUSE;
        if (idle && known) {
            if (++owed_rests == IDLE_LEASED_TURNS) {
                owed_rests = 0;
                s.clock.pause_us(LEASED_REST_US);
            }
        } else {
            owed_rests = 0;
            if (idle) s.clock.pause_us(IDLE_PAUSE_US);
        }
    }
    return end_program(s);
}

}  // namespace tov
