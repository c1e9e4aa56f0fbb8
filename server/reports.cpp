#include "server/reports.h"

#include <cstring>

#include "host/cp866.h"
#include "host/host.h"
#include "images/settings.h"
#include "link/frame.h"
#include "protocol/log.h"
#include "server/program.h"
#include "server/reports_text.h"

namespace tov {

namespace {
constexpr std::uint16_t REPORT_PAUSE_MS = 100;
constexpr std::size_t DIR_SCRATCH = 200;  // room for the current directory in rx_frame

// Builds a text in tx_frame's payload, never past the largest frame.
struct TextBuilder {
    std::uint16_t length = 0;
    void add(const char* text) {
        for (; *text != 0 && length < MAX_PAYLOAD; ++text) tx_frame.payload[length++] = static_cast<std::uint8_t>(*text);
    }
};

// The current directory, fetched into rx_frame's payload and shortened to `room`.
const char* current_dir(std::size_t room) {
    char* dir = payload_text(rx_frame);
    host::files().current_dir(dir, DIR_SCRATCH);
    shorten_path(dir, room);
    return dir;
}

void send_report(const TextBuilder& text) {
    tx_frame.length = text.length;
    host::clock().delay_ms(REPORT_PAUSE_MS);
    send_frame();
}
}  // namespace

void shorten_path(char* path, std::size_t room) {
    std::size_t length = std::strlen(path);
    if (length <= room) return;
    // Keep the drive ("C:\"), mark the cut, keep the end of the path.
    constexpr std::size_t DRIVE = 3;
    constexpr const char* MARK = "...";
    constexpr std::size_t MARK_LENGTH = 3;
    if (room < DRIVE + MARK_LENGTH + 1) {
        path[room] = 0;
        return;
    }
    std::size_t tail = room - DRIVE - MARK_LENGTH;
    std::memmove(path + DRIVE + MARK_LENGTH, path + length - tail, tail + 1);
    std::memcpy(path + DRIVE, MARK, MARK_LENGTH);
}

void report_version() {
    log_section("ask version");
    TextBuilder text;
    text.add(PROGRAM_TITLE);
    text.add("\rТекущий каталог:\r"_cp866);
    text.add(current_dir(VERSION_DIR_ROOM));
    text.add("\rПринимать файлы как "_cp866);
    text.add(HOBETA != 0 ? "Hobeta" : "текст"_cp866);
    text.add(".\rПереданные файлы "_cp866);
    if (ERASE == 0) text.add("не "_cp866);
    text.add("удалять.\r"_cp866);
    send_report(text);
}

void report_status() {
    TextBuilder text;
    text.add("H: ");
    text.add(HOBETA != 0 ? "On " : "Off");
    text.add("\rD: ");
    text.add(ERASE != 0 ? "On " : "Off");
    text.add("\rC: ");
    text.add(current_dir(STATUS_DIR_ROOM));
    text.add("\r");
    send_report(text);
}

}  // namespace tov
