#include "server/reports.h"

#include "host/pure/cp866.h"
#include "host/pure/dos_names.h"
#include "host/host.h"
#include "images/scratch.h"
#include "link/frame.h"
#include "protocol/log.h"
#include "server/program.h"
#include "server/reports_text.h"

namespace tov {

namespace {
// Builds a text in a frame's payload, never past the largest frame.
struct TextBuilder {
    explicit TextBuilder(Frame& frame_in) : frame(frame_in) {}
    Frame& frame;
    std::uint16_t length = 0;
    void add(const char* text) {
        for (; *text != 0 && length < MAX_PAYLOAD; ++text) frame.payload[length++] = static_cast<std::uint8_t>(*text);
    }
};

// The current directory, fetched into rx_scratch() and shortened to `room`.
const char* current_dir(ImagesSession& s, std::size_t room) {
    char* dir = current_dir_scratch(s);
    host::shorten_path(dir, room);
    return dir;
}

}  // namespace

void send_text_frame(ProtocolSession& s, std::uint16_t length) {
    s.tx.length = length;
    s.clock.delay_ms(TEXT_PAUSE_MS);
    send_frame(s);
}

void report_version(ImagesSession& s) {
    log_section(s, "ask version");
    TextBuilder text(s.tx);
    text.add(PROGRAM_TITLE);
    text.add("\rТекущий каталог:\r"_cp866);
    text.add(current_dir(s, VERSION_DIR_ROOM));
    text.add("\rПринимать файлы как "_cp866);
    text.add(s.settings.hobeta ? "Hobeta" : "текст"_cp866);
    text.add(".\rПереданные файлы "_cp866);
    if (!s.settings.erase) text.add("не "_cp866);
    text.add("удалять.\r"_cp866);
    send_text_frame(s, text.length);
}

void report_status(ImagesSession& s) {
    TextBuilder text(s.tx);
    text.add("H: ");
    text.add(s.settings.hobeta ? "On " : "Off");
    text.add("\rD: ");
    text.add(s.settings.erase ? "On " : "Off");
    text.add("\rC: ");
    text.add(current_dir(s, STATUS_DIR_ROOM));
    text.add("\r");
    send_text_frame(s, text.length);
}

}  // namespace tov
