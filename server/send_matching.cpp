#include "server/send_matching.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "host/pure/cp866.h"
#include "host/pure/dos_names.h"
#include "host/host.h"
#include "images/image.h"
#include "images/send.h"
#include "images/settings.h"
#include "protocol/codes.h"
#include "protocol/reply.h"
#include "server/batch.h"

namespace tov {

namespace {
constexpr std::uint16_t MAX_FILES = 128;
constexpr std::size_t ENTRY_SIZE = 13;  // an 8.3 name and its NUL
// Room for the drive and directory that a mask may name, and a file name behind them.
constexpr std::size_t PATH_SIZE = 288;

using Entry = std::array<char, ENTRY_SIZE>;

// The drive and directory part of a mask ("C:\GAMES\" of "C:\GAMES\*.$C"),
// or nothing. False when it is too long to hold a file name behind it.
bool directory_of(const char* mask, char* out) {
    std::size_t cut = host::directory_prefix_length(mask);
    if (cut >= PATH_SIZE - ENTRY_SIZE) return false;
    std::memcpy(out, mask, cut);
    out[cut] = 0;
    return true;
}

// A plain file too large for a made header can still go as a Hobeta image.
bool can_be_sent(host::Files& files, const char* path, std::uint32_t size) {
    if (size == 0 || size > static_cast<std::uint32_t>(MAX_IMAGE_SIZE)) return false;
    if (size <= static_cast<std::uint32_t>(MAX_PLAIN_SIZE)) return true;
    int handle = files.open_read(path);
    if (handle < 0) return false;
    std::uint8_t header[host::HOBETA_HEADER_SIZE];
    std::int32_t got = files.read(handle, header, host::HOBETA_HEADER_SIZE);
    files.close(handle);
    return got == host::HOBETA_HEADER_SIZE && is_hobeta_image(header, path, static_cast<std::int32_t>(size));
}

int compare(const Entry& a, const Entry& b) {
    for (std::size_t i = 0; i < ENTRY_SIZE; ++i) {
        auto x = static_cast<std::uint8_t>(a[i]);
        auto y = static_cast<std::uint8_t>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

// An exchange sort: n - 1 passes over every adjacent pair.
void sort_entries(std::array<Entry, MAX_FILES>& list, std::uint16_t n) {
    for (std::uint16_t pass = 1; pass < n; ++pass) {
        for (std::uint16_t i = 0; i + 1 < n; ++i) {
            if (compare(list[i], list[i + 1]) > 0) std::swap(list[i], list[i + 1]);
        }
    }
}

void join(char* out, const char* directory, const char* name) {
    std::strcpy(out, directory);
    std::strcat(out, name);
}
}  // namespace

void send_matching(ImagesSession& s, const char* mask) {
    host::print(s.console, "\n     Маска=%s     "_cp866, mask);
    // The mask lies in s.rx, which the exchanges below overwrite.
    char directory[PATH_SIZE];
    char path[PATH_SIZE];
    bool listable = directory_of(mask, directory);

    std::array<Entry, MAX_FILES> list;
    std::uint16_t n = 0;
    host::FoundFile found{};
    host::Files& files = s.files;
    for (int more = listable ? files.find_first(mask, found) : 1; more == 0 && n < MAX_FILES;
         more = files.find_next(found)) {
        char name[host::SPLIT_NAME_SIZE];
        char extension[host::SPLIT_EXTENSION_SIZE];
        host::split_path(found.name, name, extension);
        join(path, directory, found.name);
        if (!can_be_sent(files, path, found.size)) continue;
        join(list[n].data(), name, extension);
        ++n;
    }
    if (n == 0) {
        host::print(s.console, "Нет файлов!"_cp866);
        return;
    }
    sort_entries(list, n);
    host::print(s.console, "Число файлов=%i"_cp866, static_cast<int>(n));
    if (!send_command(s, CMD_FILES, n)) return;
    for (std::uint16_t i = 0; i < n; ++i) {
        join(path, directory, list[i].data());
        if (!load_file(s, path)) return;
        if (!send_image(s, list[i].data())) return;
        if (s.settings.erase) files.remove(path);
    }
    end_batch(s);
}

}  // namespace tov
