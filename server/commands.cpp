#include "server/commands.h"

#include <cstdint>
#include <cstring>

#include "host/pure/cp866.h"
#include "host/host.h"
#include "images/scratch.h"
#include "images/settings.h"
#include "link/frame.h"
#include "protocol/block.h"
#include "protocol/codes.h"
#include "protocol/log.h"
#include "protocol/reply.h"
#include "server/catalogue.h"
#include "server/reports.h"
#include "server/send_matching.h"

namespace tov {

bool end_requested = false;

namespace {
constexpr int DRIVE_COMMAND_TRIES = 2;
constexpr int DRIVE_CAN_CODES = 20;

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Sends `text` as a text frame, once; nothing is waited for.
void send_text(const char* text) {
    std::size_t n = std::strlen(text);
    if (n > MAX_PAYLOAD) n = MAX_PAYLOAD;
    std::memcpy(tx_frame.payload.data(), text, n);
    send_text_frame(static_cast<std::uint16_t>(n));
}

void end_program() {
    log_program_end();
    end_requested = true;
}

void run_shell_command(const char* line) {
    log_section("start command");
    host::print("\n Выполнить  %s\n"_cp866, line);
    send_text("\rstart");
    int result = host::shell().run(line);
    // The command line, in rx_frame, is done with: the end text is formed there.
    char* text = rx_scratch();
    std::strcpy(text, "\rend=");
    std::strcat(text, result == 0 ? "0" : "-1");
    std::strcat(text, "\r");
    send_text(text);
    log_section("end command");
}

void set_flag(std::int16_t& flag, const char* name, char p0) {
    flag = p0 == '1' ? 1 : 0;
    // The command may stand in rx_frame; the log line is formed in tx_frame.
    char* text = tx_scratch();
    std::strcpy(text, name);
    std::strcat(text, flag != 0 ? "1" : "0");
    log_section(text);
}

void change_dir(const char* path) {
    log_section("change dir");
    host::files().select_drive(fold(path[0]) - 'A');
    host::files().change_dir(path);
    host::print("\n    Переход на %s"_cp866, path);
}

void send_string(const char* text) {
    log_section("transmit string");
    send_text(text);
}

void change_zx_drive(char p0) {
    log_section("change disk on ZX");
    host::clock().delay_ms(TEXT_PAUSE_MS);
    auto drive = static_cast<std::int16_t>(p0 - '0');
    for (int i = 0; i < DRIVE_COMMAND_TRIES; ++i) {
        if (send_command(CMD_DRIVE, static_cast<std::uint16_t>(drive)) == 0) break;
    }
    request_block(1);
    for (int i = 0; i < DRIVE_CAN_CODES; ++i) send_code(CAN);
    drain_frames();
    host::print("\n   Переключились на диск [%c]"_cp866, drive + 'A');
}
}  // namespace

void log_program_end() {
    log_section("End programm");
    host::print("\n");
}

void run_command(char* command) {
    // The parameter ends at its first blank or CR.
    std::size_t end = std::strlen(command);
    for (std::size_t i = 2; i < end; ++i) {
        if (command[i] == '\r' || command[i] == ' ') command[i] = 0;
    }
    const char* parameter = end >= 2 ? command + 2 : "";
    char p0 = parameter[0];
    switch (fold(command[0])) {
        case 'S': end_program(); break;
        case 'I':
            log_section("ask info");
            report_status();
            break;
        case 'U': run_shell_command(parameter); break;
        case 'H': set_flag(HOBETA, "set HOBETA=", p0); break;
        case 'E': set_flag(ERASE, "set ERASE=", p0); break;
        case 'D':
            log_section("transmit catalogue");
            send_catalogue();
            break;
        case 'C': change_dir(parameter); break;
        case 'O':
            log_section("out file(s)");
            send_matching(parameter);
            break;
        case 'B': send_string(parameter); break;
        case 'Z': change_zx_drive(p0); break;
        default: break;  // every other letter is ignored
    }
}

}  // namespace tov
