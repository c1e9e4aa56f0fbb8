#include "host/drives/staged_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/drives/descriptor.h"
#include "host/pure/cp866_string.h"
#include "host/host.h"

namespace tov::host {
namespace {

// Hidden names tried for one file before creating it counts as failed.
constexpr int TEMP_TRIES = 16;
// The longest name a directory entry takes, in bytes.
constexpr std::size_t NAME_LIMIT = 255;
// Entries looked at in one directory when cleaning it.
constexpr std::size_t CLEAN_LIMIT = 65536;

bool is_decimal(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::uint32_t next_serial = 0;

}  // namespace

bool names_file(int directory_fd, const std::string& name, int fd) {
    struct stat by_fd {}, by_name {};
    if (::fstat(fd, &by_fd) != 0 || ::fstatat(directory_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

std::string temp_name(std::string_view final_name, std::uint64_t pid, std::uint32_t serial) {
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%llu-%lu", static_cast<unsigned long long>(pid),
                  static_cast<unsigned long>(serial));
    // A final name too long to fit is cut (at a character's start) so that
    // the hidden name still fits in a directory entry.
    const std::size_t room = NAME_LIMIT - TEMP_PREFIX.size() - TEMP_SUFFIX.size() - std::strlen(tail);
    std::size_t keep = final_name.size();
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(final_name[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string name(TEMP_PREFIX);
    name.append(final_name.substr(0, keep));
    name.append(tail);
    name.append(TEMP_SUFFIX);
    return name;
}

std::string final_name_of(std::string_view temp) {
    if (temp.size() <= TEMP_PREFIX.size() + TEMP_SUFFIX.size() || temp.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX ||
        temp.substr(temp.size() - TEMP_SUFFIX.size()) != TEMP_SUFFIX) {
        return {};
    }
    std::string_view middle = temp.substr(TEMP_PREFIX.size(), temp.size() - TEMP_PREFIX.size() - TEMP_SUFFIX.size());
    // The final name, then ".PID-SERIAL".
    std::size_t dot = middle.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string_view numbers = middle.substr(dot + 1);
    std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos || !is_decimal(numbers.substr(0, dash)) || !is_decimal(numbers.substr(dash + 1)))
        return {};
    return std::string(middle.substr(0, dot));
}

bool is_temp_name(std::string_view name) { return !final_name_of(name).empty(); }

int create_temp(int directory_fd, const std::string& final_name, std::string& temp) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    for (int tries = 0; tries < TEMP_TRIES; ++tries) {
        temp = temp_name(final_name, pid, next_serial++);
        int fd = ::openat(directory_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;  // left by an earlier process of the same number
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Between the creation and the lock another run may have taken
            // the file for a leftover and removed it: then it is begun afresh.
            if (names_file(directory_fd, temp, fd)) return fd;
        } else if (errno != EWOULDBLOCK) {
            // A file system without locks: the file is written all the same;
            // a later run then leaves it alone should it stay behind.
            return fd;
        }
        // Another run holds it, to remove it: a fresh name.
        ::close(fd);
    }
    return -1;
}

int publish(int directory_fd, const std::string& temp, const std::string& final_name, const std::string& final_path,
            const std::function<bool()>& taken, FileSteps& steps) {
    if (taken()) return EEXIST;
    int refused = steps.rename(directory_fd, temp.c_str(), final_name.c_str(), false, final_path);
    if (refused == 0) return 0;
    // Only a file system (or kernel) that cannot rename without replacing
    // gets the second way: a second name, which is refused when taken, and
    // then the hidden one goes. Nothing ever renames over a file.
    if (refused != EINVAL && refused != ENOSYS) return refused;
    if (taken()) return EEXIST;
    if (int e = steps.link(directory_fd, temp.c_str(), final_name.c_str(), final_path); e != 0) return e;
    // Should this fail, the hidden name is a second name of the stored file,
    // which a later run removes.
    ::unlinkat(directory_fd, temp.c_str(), 0);
    return 0;
}

void clean_leftovers(int directory_fd, std::vector<std::string>& removed, std::string_view only_for) {
    DIR* listing = open_listing(directory_fd);
    if (listing == nullptr) return;
    std::vector<std::string> candidates;
    for (std::size_t count = 0; count < CLEAN_LIMIT; ++count) {
        dirent* item = ::readdir(listing);
        if (item == nullptr) break;
        if (is_temp_name(item->d_name) && (only_for.empty() || final_name_of(item->d_name) == only_for))
            candidates.emplace_back(item->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : candidates) {
        int fd = ::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status {};
        // Only a regular file whose lock nobody holds: its writer is gone.
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            names_file(directory_fd, name, fd) && ::unlinkat(directory_fd, name.c_str(), 0) == 0) {
            removed.push_back(name);
        }
        ::close(fd);
    }
}

void note_removed_leftovers(const std::vector<std::string>& removed, NoteLog& notes) {
    for (const std::string& name : removed) {
        const std::string note =
            "removed the unfinished " + to_cp866(final_name_of(name)) + " of an earlier run (" + to_cp866(name) + ")";
        notes.note(note.c_str());
    }
    if (!removed.empty()) notes.end_notes();
}

}  // namespace tov::host
