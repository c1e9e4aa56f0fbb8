// A directory's form of storing a file the peer sent: the DOS name its
// Hobeta header gives it, the candidates for a taken name, and the store
// through the file services' own calls.
#include <cerrno>
#include <cstring>

#include "host/pure/dos_names.h"
#include "host/pure/hobeta.h"
#include "host/host.h"

namespace tov::host {

namespace {
// The characters of a received file's name, blanks included: NAME.$T and a
// blank, or NAME.T and two blanks (not DOS_NAME_SIZE, which is the room for
// any 8.3 name with its NUL).
constexpr std::size_t STORED_NAME_LENGTH = 12;
// The characters tried, in order, at the collision position of a taken name.
constexpr char COLLISION_CHARS[] = " 0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int COLLISION_CANDIDATES = sizeof COLLISION_CHARS - 1;  // 37
constexpr std::uint16_t SECTOR_BYTES = 256;

// The 12-character DOS name of a received file, blanks included.
struct DosName {
    char text[STORED_NAME_LENGTH + 1];
    int collision;  // index of the collision position
};

DosName make_dos_name(const std::uint8_t* header, bool hobeta) {
    DosName n{};
    for (int i = 0; i < HOBETA_NAME_SIZE; ++i) n.text[i] = received_name_char(header[HOBETA_NAME + i]);
    n.text[8] = '.';
    char type = received_name_char(header[HOBETA_TYPE]);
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

// What is stored: the whole image with hobeta on; else the data behind the
// header, as long as the header says and no longer than its sectors.
struct SaveArea {
    std::uint32_t offset;
    std::uint32_t count;
};

SaveArea save_area(const ReceivedFile& file) {
    if (file.hobeta) return {0, file.size};
    const std::uint32_t length = get_word(file.image + HOBETA_LENGTH);
    const std::uint32_t data_bytes = file.image[HOBETA_SECTORS] * std::uint32_t{SECTOR_BYTES};
    return {HOBETA_HEADER_SIZE, length < data_bytes ? length : data_bytes};
}

// One candidate name: 1 when it is taken (the next one is tried), 0 when
// the file is stored under it, -1 when the store failed and nothing is left.
int store_as(Files& files, const char* path, const char* shown, const std::uint8_t* bytes, std::uint32_t count,
             StoreLog& log) {
    if (files.exists(path)) return 1;
    int handle = files.create_new(path);
    if (handle < 0) {
        const int reason = files.last_error();
        if (files.exists(path)) return 1;
        files.report_failure("create", path, reason);
        return -1;
    }
    log.kept_as(shown, count);
    std::int32_t written = count == 0 ? 0 : files.write(handle, bytes, count);
    if (written < 0 || static_cast<std::uint32_t>(written) != count) {
        files.report_failure("create", path, files.last_error());
        // Dropped while still open, so that the name never shows it.
        files.remove(path);
        files.close(handle);
        return -1;
    }
    if (files.close(handle) == 0) return 0;
    const int reason = files.last_error();
    if (files.exists(path)) return 1;
    files.report_failure("create", path, reason);
    return -1;
}
}  // namespace

bool store_by_name(Files& files, const ReceivedFile& file, StoreLog& log) {
    DosName name = make_dos_name(file.image, file.hobeta);
    const SaveArea area = save_area(file);
    char path[STORED_NAME_LENGTH + 1];
    for (int c = 0; c < COLLISION_CANDIDATES; ++c) {
        name.text[name.collision] = COLLISION_CHARS[c];
        stored_name(name, path);
        const int stored = store_as(files, path, name.text, file.image + area.offset, area.count, log);
        if (stored <= 0) return stored == 0;
    }
    // Every name that the file may take is taken.
    files.report_failure("create", path, EEXIST);
    return false;
}

void received_name(const ReceivedFile& file, char* name) {
    DosName n = make_dos_name(file.image, file.hobeta);
    n.text[n.collision] = COLLISION_CHARS[0];
    stored_name(n, name);
}

void shown_name(const char* name, char* shown) {
    std::size_t length = 0;
    while (length < STORED_NAME_LENGTH && name[length] != 0) ++length;
    std::memcpy(shown, name, length);
    for (std::size_t i = length; i < STORED_NAME_LENGTH; ++i) shown[i] = ' ';
    shown[STORED_NAME_LENGTH] = 0;
}

}  // namespace tov::host
