/*
 * Answers from memory which real names share a folded DOS key. Each question compares the
 * directory's device and inode with those last read: on a match only the queued events are
 * applied, otherwise the watch is moved and the directory read again. Whatever makes the map
 * doubtful clears `valid_`, which forces a new reading.
 */
#include "host/drives/name_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "host/drives/descriptor.h"
#include "host/pure/dos_names.h"
#include "host/base/eintr.h"
#include "host/pure/cp866_string.h"

namespace tov::host {
namespace {

// Entries read from one directory; any beyond are not seen (as in a listing).
constexpr std::size_t DIRECTORY_LIMIT = 65536;
// A rename within the directory arrives as a moved-from and a moved-to, so the old name is dropped
// and the new one added.
constexpr std::uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_ONLYDIR | IN_EXCL_UNLINK;
// Room for a good many notes in one read.
constexpr std::size_t NOTES_BUFFER = 64 * (sizeof(inotify_event) + NAME_MAX + 1);

// The key of a real name, or "" when its CP866 spelling does not convert back to it.
std::string key_of(const std::string& real) {
    std::string cp866 = to_cp866(real);
    return to_utf8(cp866) == real ? dos_folded(cp866) : std::string{};
}

}  // namespace

NameIndex::~NameIndex() {
    if (notes_ >= 0) ::close(notes_);
}

void NameIndex::add(const std::string& real) {
    std::string key = key_of(real);
    if (!key.empty()) by_key_[key].insert(real);
}

// A name without a key finds nothing here, because add() never stores the empty key.
void NameIndex::drop(const std::string& real) {
    auto at = by_key_.find(key_of(real));
    if (at == by_key_.end()) return;
    at->second.erase(real);
    if (at->second.empty()) by_key_.erase(at);
}

bool NameIndex::rebuild(int directory_fd, dev_t device, ino_t inode) {
    // Cleared first, so that every early return below leaves the index marked unusable.
    valid_ = false;
    by_key_.clear();
    if (notes_ < 0) notes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notes_ < 0) {
        unavailable_ = true;
        return false;
    }
    // Notes still queued from the old watch carry its number, and take_changes() skips them.
    if (watch_ >= 0) ::inotify_rm_watch(notes_, watch_);
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", directory_fd);
    watch_ = ::inotify_add_watch(notes_, self, WATCHED);
    // Unlike a failed inotify_init1, this does not set `unavailable_`, so the next question tries
    // again.
    if (watch_ < 0) return false;
    // Read after the watch is set: what changes meanwhile is in its notes as well.
    DIR* listing = open_listing(directory_fd);
    if (listing == nullptr) return false;
    for (std::size_t count = 0; count < DIRECTORY_LIMIT; ++count) {
        dirent* item = ::readdir(listing);
        if (item == nullptr) break;
        add(item->d_name);
    }
    ::closedir(listing);
    device_ = device;
    inode_ = inode;
    valid_ = true;
    return true;
}

void NameIndex::take_changes() {
    alignas(inotify_event) char buffer[NOTES_BUFFER];
    for (;;) {  // each turn takes at least one note, or ends
        ssize_t n = retry_interrupted([&] { return ::read(notes_, buffer, sizeof buffer); });
        if (n <= 0) return;  // EAGAIN: no more
        for (ssize_t at = 0; at < n;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            // The length counts the name's NUL padding: a 16-byte header with `len` 16 moves on by
            // 32.
            at += static_cast<ssize_t>(sizeof event + event.len);
            // Tested before the watch number, since an overflow note carries -1 and would be
            // skipped below.
            if ((event.mask & IN_Q_OVERFLOW) != 0) valid_ = false;
            if (event.wd != watch_) continue;
            if ((event.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) valid_ = false;
            if (event.len == 0) continue;
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) add(name);
            if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) drop(name);
        }
    }
}

bool NameIndex::names(int directory_fd, const std::string& key, std::set<std::string>& names) {
    names.clear();
    if (unavailable_) return false;
    struct stat status {};
    if (::fstat(directory_fd, &status) != 0) return false;
    if (valid_ && status.st_dev == device_ && status.st_ino == inode_) take_changes();
    if (!valid_ || status.st_dev != device_ || status.st_ino != inode_) {
        if (!rebuild(directory_fd, status.st_dev, status.st_ino)) return false;
        // Replays what changed during the reading; a name already listed is added again without
        // harm, as the names form a set.
        take_changes();
        if (!valid_) return false;
    }
    auto at = by_key_.find(key);
    if (at != by_key_.end()) names = at->second;
    return true;
}

}  // namespace tov::host
