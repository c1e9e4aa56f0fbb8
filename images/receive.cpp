#include "images/receive.h"

#include <cerrno>
#include <cstring>

#include "host/text/cp866.h"
#include "host/drives/dos_names.h"
#include "host/host.h"
#include "images/image.h"
#include "images/send.h"
#include "link/frame.h"
#include "protocol/block.h"
#include "protocol/codes.h"
#include "protocol/log.h"
#include "protocol/reply.h"

namespace tov {

namespace {
constexpr int ANNOUNCE_SYN_CODES = 10;
// The pauses between the three ACKs that tell the peer its file is stored.
constexpr std::uint16_t FIRST_ACK_PAUSE_MS = 50;
constexpr std::uint16_t SECOND_ACK_PAUSE_MS = 100;
// The characters of a received file's name, blanks included: NAME.$T and a
// blank, or NAME.T and two blanks (not the host's DOS_NAME_SIZE, which is the
// room for any 8.3 name with its NUL).
constexpr std::size_t STORED_NAME_LENGTH = 12;
// The characters tried, in order, at the collision position of a taken name.
constexpr char COLLISION_CHARS[] = " 0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int COLLISION_CANDIDATES = sizeof COLLISION_CHARS - 1;  // 37

std::uint8_t* block_data(ProtocolSession& s) { return s.rx.payload.data() + BLOCK_DATA_OFFSET; }

struct SaveArea {
    std::uint32_t offset;
    std::uint16_t count;
};

// The 12-character DOS name of a received file, blanks included.
struct DosName {
    char text[STORED_NAME_LENGTH + 1];
    int collision;  // index of the collision position; -1 for a name that must stand as it is
};

// The name that the host gives a file it keeps whole, filled with blanks.
DosName host_name(const char* listed) {
    DosName n{};
    std::size_t length = 0;
    while (length < STORED_NAME_LENGTH && listed[length] != 0) ++length;
    std::memcpy(n.text, listed, length);
    for (std::size_t i = length; i < STORED_NAME_LENGTH; ++i) n.text[i] = ' ';
    n.text[STORED_NAME_LENGTH] = 0;
    n.collision = -1;
    return n;
}

DosName make_dos_name(const std::uint8_t* header, bool hobeta) {
    DosName n{};
    for (int i = 0; i < host::HOBETA_NAME_SIZE; ++i) n.text[i] = host::received_name_char(header[host::HOBETA_NAME + i]);
    n.text[8] = '.';
    char type = host::received_name_char(header[host::HOBETA_TYPE]);
    if (hobeta) {
        n.text[9] = '$';
        n.text[10] = type;
        n.text[11] = ' ';
        n.collision = 11;
    } else {
        n.text[9] = type;
        n.text[10] = ' ';
        n.text[11] = ' ';
        n.collision = 10;
    }
    n.text[12] = 0;
    return n;
}

// The name as the file system gets it: without the trailing blanks.
void stored_name(const DosName& n, char* out) {
    std::memcpy(out, n.text, STORED_NAME_LENGTH + 1);
    for (std::size_t end = STORED_NAME_LENGTH; end > 0 && out[end - 1] == ' '; --end) out[end - 1] = 0;
}

// Stores the save area under the first free candidate name. Returns 0 when
// the whole file is on disk; otherwise nothing of it is left under any name
// and false is returned. The file services give the file its name only when it
// is closed whole; a name that another program takes meanwhile (the create
// or the close finds it taken) moves the file on to the next candidate.
bool store_file(ImagesSession& s, DosName& name, SaveArea area) {
    host::Files& files = s.files;
    char path[STORED_NAME_LENGTH + 1];
    int candidates = name.collision < 0 ? 1 : COLLISION_CANDIDATES;
    for (int c = 0; c < candidates; ++c) {
        if (name.collision >= 0) name.text[name.collision] = COLLISION_CHARS[c];
        stored_name(name, path);
        if (files.exists(path)) continue;
        int handle = files.create_new(path);
        if (handle < 0) {
            const int reason = files.last_error();
            if (files.exists(path)) continue;
            files.report_failure("create", path, reason);
            return false;
        }
        host::print(s.console, " MS-DOS name: %s %5u", name.text, static_cast<unsigned>(area.count));
        std::int32_t written = area.count == 0 ? 0 : files.write(handle, s.transfer_buffer.data() + area.offset, area.count);
        if (written != area.count) {
            files.report_failure("create", path, files.last_error());
            // Dropped while still open, so that the name never shows it.
            files.remove(path);
            files.close(handle);
            return false;
        }
        if (files.close(handle) == 0) return true;
        const int reason = files.last_error();
        if (!files.exists(path)) {
            files.report_failure("create", path, reason);
            return false;
        }
    }
    // Every name that the file may take is taken.
    files.report_failure("create", path, EEXIST);
    return false;
}

// Stores a received file: on a drive that is a disk image, the whole image
// under the name that the drive gives it, the name the log then shows; else
// the save area under the first free candidate of `name`. As store_file.
bool store_received(ImagesSession& s, DosName& name, SaveArea area, std::uint16_t data_bytes) {
    host::Files& files = s.files;
    if (!files.keeps_whole_images()) return store_file(s, name, area);
    const auto size = static_cast<std::uint16_t>(data_bytes + host::HOBETA_HEADER_SIZE);
    char listed[STORED_NAME_LENGTH + 1] = {};
    if (files.store_whole(s.transfer_buffer.data(), size, listed) != 0) {
        char path[STORED_NAME_LENGTH + 1];
        stored_name(name, path);
        files.report_failure("create", path, files.last_error());
        return false;
    }
    host::print(s.console, " MS-DOS name: %s %5u", host_name(listed).text, static_cast<unsigned>(size));
    return true;
}

// The file's line on the console: its name, type and sectors, as the header gives them.
void show_file_line(ProtocolSession& s, const std::uint8_t* header) {
    host::print(s.console, "\nfile: ");
    for (int i = 0; i < host::HOBETA_NAME_SIZE; ++i) host::print(s.console, "%c", header[host::HOBETA_NAME + i]);
    host::print(s.console, "<%c> %3u    ", header[host::HOBETA_TYPE], static_cast<unsigned>(header[host::HOBETA_SECTORS]));
}

// Takes the blocks behind block 1 into the transfer buffer: the sectors and,
// for an image with sectors, the block with its last 17 bytes; then the EOT.
// False when the batch is over (reported).
bool receive_rest(ImagesSession& s, std::uint8_t sectors) {
    std::uint8_t k = 1;
    while (k < sectors) {
        if (!request_block(s, static_cast<std::int16_t>(k + 1))) return false;
        std::memcpy(s.transfer_buffer.data() + k * SECTOR_SIZE, block_data(s), SECTOR_SIZE);
        backspace_counter(s);
        host::print(s.console, "%3i", k);
        ++k;
    }
    backspace_counter(s);
    // An image of S sectors comes in S + 1 blocks; without sectors, block 1
    // was the last and carried the whole header.
    if (sectors >= 1) {
        if (!request_block(s, static_cast<std::int16_t>((k + 1) % 256))) return false;
        std::memcpy(s.transfer_buffer.data() + k * SECTOR_SIZE, block_data(s), host::HOBETA_HEADER_SIZE);
    }
    return request_block(s, EXPECT_EOT);
}

// Receives one file and stores it. True when it is on disk and
// acknowledged, false when the batch is over (ended by the peer or failed).
bool receive_one_file(ImagesSession& s) {
    if (!request_block(s, 1)) return false;
    std::int32_t started = s.clock.seconds();
    const std::uint8_t* header = block_data(s);
    if (!host::hobeta_header_is_valid(header)) {
        abort_with(s, "нет заголовка HOBETA!"_cp866);
        return false;
    }
    std::uint16_t length = host::get_word(header + host::HOBETA_LENGTH);
    std::uint8_t sectors = header[host::HOBETA_SECTORS];
    show_file_line(s, header);

    DosName name = make_dos_name(header, s.settings.hobeta);
    std::uint16_t data_bytes = static_cast<std::uint16_t>(sectors * SECTOR_SIZE);
    SaveArea area = s.settings.hobeta
                        ? SaveArea{0, static_cast<std::uint16_t>(data_bytes + host::HOBETA_HEADER_SIZE)}
                        : SaveArea{host::HOBETA_HEADER_SIZE, length < data_bytes ? length : data_bytes};

    std::memcpy(s.transfer_buffer.data(), block_data(s), SECTOR_SIZE);
    if (!receive_rest(s, sectors)) return false;

    if (!store_received(s, name, area, data_bytes)) {
        abort_with(s, "невозможно создать файл!"_cp866);
        return false;
    }
    // The peer learns that its file is complete only now that it is on disk.
    send_code(s, ACK);
    s.clock.delay_ms(FIRST_ACK_PAUSE_MS);
    send_code(s, ACK);
    s.clock.delay_ms(SECOND_ACK_PAUSE_MS);
    send_code(s, ACK);
    show_speed(s, sectors, started);
    return true;
}
}  // namespace

void receive_files(ImagesSession& s) { receive_files(s, BATCH_FILE_LIMIT); }

void receive_files(ImagesSession& s, std::uint32_t file_limit) {
    log_section(s, "in file(s)");
    host::print(s.console, "\n                 Число файлов=%i"_cp866, static_cast<int>(s.rx.payload[3]));
    for (int i = 0; i < ANNOUNCE_SYN_CODES; ++i) send_code(s, SYN);
    for (std::uint32_t file = 0; file < file_limit; ++file) {
        if (!receive_one_file(s)) return;
    }
    // A peer that is still sending hears that the batch is over, as at every other end.
    abort_with(s, "End receive");
}

}  // namespace tov
