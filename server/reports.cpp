#include "server/reports.h"

#include "host/pure/cp866.h"
#include "host/pure/dos_names.h"
#include "host/host.h"
#include "images/scratch.h"
#include "images/settings.h"
#include "link/frame.h"
#include "protocol/log.h"
#include "server/program.h"
#include "server/reports_text.h"

namespace tov {

namespace {
// Builds a text in tx_frame's payload, never past the largest frame.
struct TextBuilder {
    std::uint16_t length = 0;
    void add(const char* text) {
        for (; *text != 0 && length < MAX_PAYLOAD; ++text) tx_frame.payload[length++] = static_cast<std::uint8_t>(*text);
    }
};

// The current directory, fetched into rx_scratch() and shortened to `room`.
const char* current_dir(std::size_t room) {
    char* dir = current_dir_scratch();
    host::shorten_path(dir, room);
    return dir;
}

}  // namespace

void send_text_frame(std::uint16_t length) {
    tx_frame.length = length;
    host::clock().delay_ms(TEXT_PAUSE_MS);
    send_frame();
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
    send_text_frame(text.length);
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
    send_text_frame(text.length);
}

}  // namespace tov
