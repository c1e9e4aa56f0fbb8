#include "server/commands.h"

#include <cstdint>
#include <cstring>

#include "host/pure/cp866.h"
#include "host/host.h"
#include "images/scratch.h"
#include "link/frame.h"
#include "protocol/block.h"
#include "protocol/codes.h"
#include "protocol/log.h"
#include "protocol/reply.h"
#include "server/catalogue.h"
#include "server/reports.h"
#include "server/send_matching.h"

namespace tov {

namespace {
constexpr int DRIVE_COMMAND_TRIES = 2;
constexpr int DRIVE_CAN_CODES = 20;

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Sends `text` as a text frame, once; nothing is waited for.
void send_text(ProtocolSession& s, const char* text) {
    std::size_t n = std::strlen(text);
    if (n > MAX_PAYLOAD) n = MAX_PAYLOAD;
    std::memcpy(s.tx.payload.data(), text, n);
    send_text_frame(s, static_cast<std::uint16_t>(n));
}

void end_program(Session& s) {
    log_program_end(s);
    s.end_requested = true;
}

void run_shell_command(Session& s, const char* line) {
    log_section(s, "start command");
    host::print(s.console, "\n Выполнить  %s\n"_cp866, line);
    send_text(s, "\rstart");
    int result = s.shell.run(line);
    // The command line, in s.rx, is done with: the end text is formed there.
    char* text = rx_scratch(s);
    std::strcpy(text, "\rend=");
    std::strcat(text, result == 0 ? "0" : "-1");
    std::strcat(text, "\r");
    send_text(s, text);
    log_section(s, "end command");
}

void set_flag(ProtocolSession& s, bool& flag, const char* name, char p0) {
    flag = p0 == '1';
    // The command may stand in s.rx; the log line is formed in s.tx.
    char* text = tx_scratch(s);
    std::strcpy(text, name);
    std::strcat(text, flag ? "1" : "0");
    log_section(s, text);
}

void change_dir(ImagesSession& s, const char* path) {
    log_section(s, "change dir");
    s.files.select_drive(fold(path[0]) - 'A');
    s.files.change_dir(path);
    host::print(s.console, "\n    Переход на %s"_cp866, path);
}

void send_string(ProtocolSession& s, const char* text) {
    log_section(s, "transmit string");
    send_text(s, text);
}

void change_zx_drive(ProtocolSession& s, char p0) {
    log_section(s, "change disk on ZX");
    s.clock.delay_ms(TEXT_PAUSE_MS);
    auto drive = static_cast<std::int16_t>(p0 - '0');
    for (int i = 0; i < DRIVE_COMMAND_TRIES; ++i) {
        if (send_command(s, CMD_DRIVE, static_cast<std::uint16_t>(drive))) break;
    }
    request_block(s, 1);
    for (int i = 0; i < DRIVE_CAN_CODES; ++i) send_code(s, CAN);
    drain_frames(s);
    host::print(s.console, "\n   Переключились на диск [%c]"_cp866, drive + 'A');
}
}  // namespace

void log_program_end(ProtocolSession& s) {
    log_section(s, "End programm");
    host::print(s.console, "\n");
}

void run_command(Session& s, char* command) {
    // The parameter ends at its first blank or CR.
    std::size_t end = std::strlen(command);
    for (std::size_t i = 2; i < end; ++i) {
        if (command[i] == '\r' || command[i] == ' ') command[i] = 0;
    }
    const char* parameter = end >= 2 ? command + 2 : "";
    char p0 = parameter[0];
    switch (fold(command[0])) {
        case 'S': end_program(s); break;
        case 'I':
            log_section(s, "ask info");
            report_status(s);
            break;
        case 'U': run_shell_command(s, parameter); break;
        case 'H': set_flag(s, s.settings.hobeta, "set HOBETA=", p0); break;
        case 'E': set_flag(s, s.settings.erase, "set ERASE=", p0); break;
        case 'D':
            log_section(s, "transmit catalogue");
            send_catalogue(s);
            break;
        case 'C': change_dir(s, parameter); break;
        case 'O':
            log_section(s, "out file(s)");
            send_matching(s, parameter);
            break;
        case 'B': send_string(s, parameter); break;
        case 'Z': change_zx_drive(s, p0); break;
        default: break;  // every other letter is ignored
    }
}

}  // namespace tov
