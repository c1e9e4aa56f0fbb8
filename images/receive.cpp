#include "images/receive.h"

#include <cerrno>
#include <cstring>

#include "host/pure/cp866.h"
#include "host/pure/dos_names.h"
#include "host/host.h"
#include "images/image.h"
#include "images/send.h"
#include "images/settings.h"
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

std::uint8_t* block_data() { return rx_frame.payload.data() + BLOCK_DATA_OFFSET; }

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

DosName make_dos_name(const std::uint8_t* header) {
    DosName n{};
    for (int i = 0; i < host::HOBETA_NAME_SIZE; ++i) n.text[i] = host::received_name_char(header[host::HOBETA_NAME + i]);
    n.text[8] = '.';
    char type = host::received_name_char(header[host::HOBETA_TYPE]);
    if (HOBETA != 0) {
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
// and 1 is returned. The file services give the file its name only when it
// is closed whole; a name that another program takes meanwhile (the create
// or the close finds it taken) moves the file on to the next candidate.
std::int16_t store_file(DosName& name, SaveArea area) {
    host::Files& files = host::files();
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
            return 1;
        }
        host::print(" MS-DOS name: %s %5u", name.text, static_cast<unsigned>(area.count));
        std::int32_t written = area.count == 0 ? 0 : files.write(handle, transfer_buffer.data() + area.offset, area.count);
        if (written != area.count) {
            files.report_failure("create", path, files.last_error());
            // Dropped while still open, so that the name never shows it.
            files.remove(path);
            files.close(handle);
            return 1;
        }
        if (files.close(handle) == 0) return 0;
        const int reason = files.last_error();
        if (!files.exists(path)) {
            files.report_failure("create", path, reason);
            return 1;
        }
    }
    // Every name that the file may take is taken.
    files.report_failure("create", path, EEXIST);
    return 1;
}

// Stores a received file: on a drive that is a disk image, the whole image
// under the name that the drive gives it, the name the log then shows; else
// the save area under the first free candidate of `name`. 0 or 1 as store_file.
std::int16_t store_received(DosName& name, SaveArea area, std::uint16_t data_bytes) {
    host::Files& files = host::files();
    if (!files.keeps_whole_images()) return store_file(name, area);
    const auto size = static_cast<std::uint16_t>(data_bytes + host::HOBETA_HEADER_SIZE);
    char listed[STORED_NAME_LENGTH + 1] = {};
    if (files.store_whole(transfer_buffer.data(), size, listed) != 0) {
        char path[STORED_NAME_LENGTH + 1];
        stored_name(name, path);
        files.report_failure("create", path, files.last_error());
        return 1;
    }
    host::print(" MS-DOS name: %s %5u", host_name(listed).text, static_cast<unsigned>(size));
    return 0;
}

// Receives one file and stores it. Returns 0 when it is on disk and
// acknowledged, 1 when the batch is over (ended by the peer or failed).
std::int16_t receive_one_file() {
    if (request_block(1) != 0) return 1;
    std::int32_t started = host::clock().seconds();
    const std::uint8_t* header = block_data();
    if (!host::hobeta_header_is_valid(header)) {
        abort_with("нет заголовка HOBETA!"_cp866);
        return 1;
    }
    std::uint16_t length = host::get_word(header + host::HOBETA_LENGTH);
    std::uint8_t sectors = header[host::HOBETA_SECTORS];
    host::print("\nfile: ");
    for (int i = 0; i < host::HOBETA_NAME_SIZE; ++i) host::print("%c", header[host::HOBETA_NAME + i]);
    host::print("<%c> %3u    ", header[host::HOBETA_TYPE], static_cast<unsigned>(sectors));

    DosName name = make_dos_name(header);
    std::uint16_t data_bytes = static_cast<std::uint16_t>(sectors * SECTOR_SIZE);
    SaveArea area = HOBETA != 0 ? SaveArea{0, static_cast<std::uint16_t>(data_bytes + host::HOBETA_HEADER_SIZE)}
                                : SaveArea{host::HOBETA_HEADER_SIZE, length < data_bytes ? length : data_bytes};

    std::memcpy(transfer_buffer.data(), block_data(), SECTOR_SIZE);
    std::uint8_t k = 1;
    while (k < sectors) {
        if (request_block(static_cast<std::int16_t>(k + 1)) != 0) return 1;
        std::memcpy(transfer_buffer.data() + k * SECTOR_SIZE, block_data(), SECTOR_SIZE);
        backspace_counter();
        host::print("%3i", k);
        ++k;
    }
    backspace_counter();
    // An image of S sectors comes in S + 1 blocks; without sectors, block 1
    // was the last and carried the whole header.
    if (sectors >= 1) {
        if (request_block(static_cast<std::int16_t>((k + 1) % 256)) != 0) return 1;
        std::memcpy(transfer_buffer.data() + k * SECTOR_SIZE, block_data(), host::HOBETA_HEADER_SIZE);
    }
    if (request_block(EXPECT_EOT) != 0) return 1;

    if (store_received(name, area, data_bytes) != 0) {
        abort_with("невозможно создать файл!"_cp866);
        return 1;
    }
    // The peer learns that its file is complete only now that it is on disk.
    send_code(ACK);
    host::clock().delay_ms(FIRST_ACK_PAUSE_MS);
    send_code(ACK);
    host::clock().delay_ms(SECOND_ACK_PAUSE_MS);
    send_code(ACK);
    show_speed(sectors, started);
    return 0;
}
}  // namespace

void receive_files() { receive_files(BATCH_FILE_LIMIT); }

void receive_files(std::uint32_t file_limit) {
    log_section("in file(s)");
    host::print("\n                 Число файлов=%i"_cp866, static_cast<int>(rx_frame.payload[3]));
    for (int i = 0; i < ANNOUNCE_SYN_CODES; ++i) send_code(SYN);
    for (std::uint32_t file = 0; file < file_limit; ++file) {
        if (receive_one_file() != 0) return;
    }
    // A peer that is still sending hears that the batch is over, as at every other end.
    abort_with("End receive");
}

}  // namespace tov
