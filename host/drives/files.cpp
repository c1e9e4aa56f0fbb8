#include "host/drives/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/text/cp866.h"
#include "host/text/cp866_string.h"
#include "host/drives/dos_names.h"
#include "host/process/eintr.h"
#include "host/drives/file_errors.h"
#include "host/drives/image_drive.h"
#include "host/drives/staged_files.h"

namespace tov::host {
namespace {

constexpr int DRIVE_COUNT = 26;
constexpr int DRIVE_C = 2;
// Files open at the same time; the core never holds more than one or two.
constexpr std::size_t HANDLE_COUNT = 8;
// The longest path (CP866 bytes) taken from a caller; longer ones are refused.
constexpr std::size_t PATH_LIMIT = 1024;
// The most components a path or a current directory may have.
constexpr std::size_t DEPTH_LIMIT = 128;
// The longest Linux path of a directory that a path may lead into: room is
// left for a slash and the longest name, so that everything in it has a path
// that the system takes. A deeper directory is as good as missing.
constexpr std::size_t DIRECTORY_PATH_LIMIT = PATH_MAX - 2 - NAME_MAX;
// Entries read from one directory; any beyond are not seen.
constexpr std::size_t DIRECTORY_LIMIT = 65536;

enum class Want { anything, directory, file };

struct Drive {
    bool mapped = false;
    bool image = false;             // a disk image's drive: its root only holds the image
    std::string root;               // absolute Linux path, no trailing '/' except "/"
    std::vector<std::string> cwd;   // components below the root, as on disk (UTF-8)
};

struct Handle {
    int fd = -1;
    int directory_fd = -1;  // the directory of a created file, synced on close
    bool writing = false;
    // A created file is written under the hidden name `temp` and takes its
    // name `final_name` (as on disk; `final_cp866` as the caller gave it)
    // when it is closed, unless a write failed or it was removed meanwhile.
    bool failed = false;
    int error = 0;  // why the write failed: an errno value
    bool discarded = false;
    std::string directory;
    std::string temp;
    std::string final_name;
    std::string final_cp866;
};

// One directory entry and the DOS name it is known by.
struct Entry {
    std::string real;    // as on disk (UTF-8)
    std::string cp866;   // the same in CP866, '_' for characters CP866 lacks
    bool exact = false;  // the CP866 spelling converts back to the real name
    bool hidden = false;
    bool directory = false;
    bool file = false;   // a regular file, or a symbolic link to one
    std::uint64_t size = 0;
    std::string dos;     // its 8.3 or generated short name; empty when it is never listed
};

std::string folded(std::string_view cp866) {
    std::string out(cp866);
    for (char& c : out) c = dos_upper(c);
    return out;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string linux_path(const Drive& drive, const std::vector<std::string>& parts) {
    std::string path = drive.root;
    for (const std::string& part : parts) path = join(path, part);
    return path;
}

bool wanted(const Entry& entry, Want want) {
    switch (want) {
        case Want::anything: return true;
        case Want::directory: return entry.directory;
        case Want::file: return entry.file;
    }
    return false;
}

// Gives every listed entry its DOS name. Entries are in the order of their
// real names; a long name takes the lowest number whose short name no other
// entry uses, so the names stay the same as long as the directory does. An
// 8.3 name is the entry's own unless an earlier entry of its kind holds it in
// another letter case (UPPER.txt beside upper.TXT): a DOS listing holds each
// name once, so the later twin gets a short name (UPPER~1.TXT).
void name_entries(std::vector<Entry>& entries) {
    std::set<std::string> taken;
    for (const Entry& entry : entries) {
        if (entry.exact) taken.insert(folded(entry.cp866));
    }
    std::set<std::string> own_names[2];  // the 8.3 names held by files, and by directories
    // The next number to try for each short-name stem, so that many long
    // names with one stem do not each count up from 1.
    std::map<std::string, std::uint32_t> next_number;
    for (Entry& entry : entries) {
        if (entry.hidden || !(entry.file || entry.directory)) continue;
        if (entry.exact && is_8_3_name(entry.cp866.c_str()) &&
            own_names[entry.directory ? 1 : 0].insert(folded(entry.cp866)).second) {
            entry.dos = entry.cp866;
            continue;
        }
        char name[DOS_NAME_SIZE];
        make_short_name(entry.cp866.c_str(), 1, name);
        std::uint32_t& number = next_number[folded(name)];
        if (number == 0) number = 1;
        for (; number <= SHORT_NAME_NUMBER_LIMIT; ++number) {
            make_short_name(entry.cp866.c_str(), number, name);
            if (taken.insert(folded(name)).second) {
                entry.dos = name;
                break;
            }
        }
    }
}

using Drives = std::array<Drive, DRIVE_COUNT>;

std::string canonical(const std::string& dir) {
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string path = resolved;
    std::free(resolved);
    return path;
}

// Whether the directory `root` holds the absolute, canonical path `path`.
bool holds(const std::string& root, const std::string& path) {
    if (root == "/" || path == root) return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Whether the symbolic link at `path` may be followed: where it leads, every
// link on the way resolved, lies inside the root of some drive. The drives
// confine the file services, so a link that leaves them all is an entry of
// no kind: it is not listed, entered, opened or deleted, and its name only
// counts as taken.
bool may_follow(const Drives& drives, const std::string& path) {
    std::string target = canonical(path);
    if (target.empty()) return false;
    for (const Drive& drive : drives) {
        if (drive.mapped && !drive.image && holds(drive.root, target)) return true;
    }
    return false;
}

// The entries of a directory (without "." and ".."), sorted by real name,
// with their kinds (following the symbolic links that stay inside the
// drives) and DOS names.
std::vector<Entry> read_directory(const Drives& drives, const std::string& path) {
    std::vector<Entry> entries;
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return entries;
    int directory_fd = ::dirfd(directory);
    for (std::size_t count = 0; count < DIRECTORY_LIMIT; ++count) {
        dirent* item = ::readdir(directory);
        if (item == nullptr) break;
        std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        Entry entry;
        entry.real = name;
        entry.cp866 = to_cp866(name);
        entry.exact = to_utf8(entry.cp866) == entry.real;
        entry.hidden = name.front() == '.';
        struct stat status {};
        bool known = ::fstatat(directory_fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISLNK(status.st_mode)) {
            known = may_follow(drives, join(path, entry.real)) && ::fstatat(directory_fd, item->d_name, &status, 0) == 0;
        }
        if (known) {
            entry.directory = S_ISDIR(status.st_mode);
            entry.file = S_ISREG(status.st_mode);
            entry.size = static_cast<std::uint64_t>(status.st_size);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(directory);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.real < b.real; });
    name_entries(entries);
    return entries;
}

// Whether `path` is an entry of the kind wanted; a symbolic link counts as
// the kind it leads to only when it stays inside the drives.
bool has_kind(const Drives& drives, const std::string& path, Want want) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    if (want == Want::anything) return true;
    if (S_ISLNK(status.st_mode) && (!may_follow(drives, path) || ::stat(path.c_str(), &status) != 0)) return false;
    return want == Want::directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

// The entry of `directory` whose name differs from `name` (CP866) only in
// letter case, the first in sorted order when there are several; empty when
// there is none. Letters and their capitals have UTF-8 spellings of the same
// length, so only names of that length are converted and compared.
std::string find_case_twin(const Drives& drives, const std::string& directory, const std::string& name, Want want) {
    std::size_t utf8_length = to_utf8(name).size();
    std::string key = folded(name);
    std::string best;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return best;
    for (std::size_t count = 0; count < DIRECTORY_LIMIT; ++count) {
        dirent* item = ::readdir(listing);
        if (item == nullptr) break;
        std::string_view real = item->d_name;
        if (real.size() != utf8_length || (!best.empty() && real >= best)) continue;
        std::string cp866 = to_cp866(real);
        if (folded(cp866) != key || to_utf8(cp866) != real) continue;
        if (has_kind(drives, join(directory, std::string(real)), want)) best = real;
    }
    ::closedir(listing);
    return best;
}

// The real name of the entry of `directory` that `name` (CP866) denotes: the
// name itself, else a name that differs only in letter case, else the entry
// whose generated short name it is. Empty when there is none. Only a name
// with '~' can be a short name, so only such a name costs a look at what
// every entry is.
std::string find_entry(const Drives& drives, const std::string& directory, const std::string& name, Want want) {
    std::string exact = to_utf8(name);
    if (has_kind(drives, join(directory, exact), want)) return exact;
    std::string twin = find_case_twin(drives, directory, name, want);
    if (!twin.empty() || name.find('~') == std::string::npos) return twin;
    std::string key = folded(name);
    for (const Entry& entry : read_directory(drives, directory)) {
        if (!entry.dos.empty() && wanted(entry, want) && folded(entry.dos) == key) return entry.real;
    }
    return {};
}

// A caller's path taken apart: the drive it names (or the current one),
// whether it starts at the drive's root, and its components without
// trailing blanks (empty ones dropped).
struct ParsedPath {
    int drive = DRIVE_C;
    bool has_drive = false;
    bool from_root = false;
    std::vector<std::string> components;
};

bool parse_path(const char* path, int current_drive, ParsedPath& out) {
    if (path == nullptr) return false;
    std::size_t length = ::strnlen(path, PATH_LIMIT);
    if (length == PATH_LIMIT) return false;
    std::size_t i = 0;
    out.drive = current_drive;
    char first = path[0];
    if (length >= 2 && path[1] == ':' && ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
        out.drive = dos_upper(first) - 'A';
        out.has_drive = true;
        i = 2;
    }
    out.from_root = i < length && is_separator(path[i]);
    while (i < length) {
        std::size_t start = i;
        while (i < length && !is_separator(path[i])) ++i;
        std::size_t end = i;
        while (end > start && path[end - 1] == ' ') --end;
        if (end > start) {
            if (out.components.size() == DEPTH_LIMIT) return false;
            out.components.emplace_back(path + start, end - start);
        }
        ++i;
    }
    return true;
}

// Follows directory components from `parts` on the drive; `..` stops at the
// root. False when one is missing or leads deeper than DIRECTORY_PATH_LIMIT.
bool walk(const Drives& drives, const Drive& drive, std::vector<std::string>& parts,
          const std::vector<std::string>& components, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& component = components[i];
        if (component == ".") continue;
        if (component == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (parts.size() == DEPTH_LIMIT) return false;
        std::string directory = linux_path(drive, parts);
        std::string real = find_entry(drives, directory, component, Want::directory);
        if (real.empty() || directory.size() + 1 + real.size() > DIRECTORY_PATH_LIMIT) return false;
        parts.push_back(std::move(real));
    }
    return true;
}

// Splits the Linux directory `path` below `root` into components; false when the root does not hold it.
bool below_root(const std::string& root, const std::string& path, std::vector<std::string>& parts) {
    parts.clear();
    if (!holds(root, path)) return false;
    std::size_t start = root == "/" ? 1 : root.size() + 1;
    while (start < path.size() && parts.size() < DEPTH_LIMIT) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

}  // namespace

struct LinuxFiles::State {
    int error = 0;  // last_error()
    // Notes why a call fails (an errno value, or 0 when it is not known) and gives -1.
    int fail(int reason) {
        error = reason;
        return -1;
    }
    Drives drives;
    int current = DRIVE_C;
    std::array<Handle, HANDLE_COUNT> handles;
    bool sync_on_close = true;
    std::vector<FoundFile> found;  // the results of the last find_first
    std::size_t next_found = 0;
    FileStepHook* hook = nullptr;
    // Directories already cleaned of the hidden files of earlier runs.
    std::set<std::string> cleaned;
    // The generated short names that the last find_first gave the files of
    // its directory (folded), with the real names they stand for. A batch
    // loads and deletes its files by the names that its listing found; were
    // they made anew, deleting LONGFI~1.TXT would make the next long name
    // ~1 and every later one would move down.
    std::string listed_directory;
    std::map<std::string, std::string> listed_short_names;
    // Drives whose root is a disk image, and the files open on them.
    std::array<std::unique_ptr<ImageDrive>, DRIVE_COUNT> images;
    ImageHandles image_handles;

    // The image drive that `path` lies on, with the path's last component
    // in `leaf` ("." for the root itself); null when its drive is no image.
    // `valid` is false when the path goes through a directory, which an
    // image does not have.
    ImageDrive* image_of(const char* path, std::string& leaf, bool& valid) const {
        ParsedPath parsed;
        if (!parse_path(path, current, parsed)) return nullptr;
        ImageDrive* image = images[static_cast<std::size_t>(parsed.drive)].get();
        if (image == nullptr) return nullptr;
        valid = true;
        leaf = ".";
        for (std::size_t i = 0; i < parsed.components.size(); ++i) {
            const std::string& component = parsed.components[i];
            if (i + 1 == parsed.components.size() && component != "..") leaf = component;
            else if (component != "." && component != "..") valid = false;
        }
        return image;
    }

    // Resolves the directory that holds the last component of `path` and
    // gives that component. False when the path or its directory is wrong.
    bool locate(const char* path, std::string& directory, std::string& leaf) const {
        ParsedPath parsed;
        if (!parse_path(path, current, parsed) || parsed.components.empty()) return false;
        const Drive& drive = drives[static_cast<std::size_t>(parsed.drive)];
        if (!drive.mapped) return false;
        std::vector<std::string> parts = parsed.from_root ? std::vector<std::string>{} : drive.cwd;
        if (!walk(drives, drive, parts, parsed.components, parsed.components.size() - 1)) return false;
        directory = linux_path(drive, parts);
        leaf = parsed.components.back();
        return true;
    }

    // The Linux path of the existing file or directory that `name` denotes;
    // empty when none. A short name that the last listing gave a file of
    // the directory denotes that file alone, as long as it is there.
    std::string resolve(const char* name, Want want) const {
        std::string directory, leaf;
        if (!locate(name, directory, leaf) || leaf == "." || leaf == "..") return {};
        if (want != Want::directory && directory == listed_directory) {
            auto listed = listed_short_names.find(folded(leaf));
            if (listed != listed_short_names.end()) {
                std::string path = join(directory, listed->second);
                return has_kind(drives, path, Want::file) ? path : std::string{};
            }
        }
        std::string real = find_entry(drives, directory, leaf, want);
        return real.empty() ? std::string{} : join(directory, real);
    }

    Handle* handle(int number) {
        if (number < 0 || static_cast<std::size_t>(number) >= HANDLE_COUNT) return nullptr;
        Handle& h = handles[static_cast<std::size_t>(number)];
        return h.fd < 0 ? nullptr : &h;
    }

    // The file being written under the name `leaf` (CP866, any letter case) in `directory`; null when none.
    Handle* pending(const std::string& directory, const std::string& leaf) {
        std::string key = folded(leaf);
        for (Handle& h : handles) {
            if (h.fd >= 0 && h.writing && !h.discarded && h.directory == directory && folded(h.final_cp866) == key)
                return &h;
        }
        return nullptr;
    }

    int ask(FileStep step, const std::string& path) const { return hook != nullptr ? hook->before(step, path) : 0; }

    // Removes a hidden file whose file is not to be stored.
    int remove_temp(Handle& h) {
        std::string path = join(h.directory, h.temp);
        if (int e = ask(FileStep::remove_temp, path); e != 0) return -1;
        return ::unlinkat(h.directory_fd, h.temp.c_str(), 0) == 0 ? 0 : -1;
    }

    // The first time tov writes into a directory it removes what earlier
    // runs left there unfinished, and says so in the log.
    void clean_once(const std::string& directory, int directory_fd) {
        if (!cleaned.insert(directory).second) return;
        std::vector<std::string> removed;
        clean_leftovers(directory_fd, removed);
        note_removed_leftovers(removed);
    }

    // A written file takes its name only once its data is on disk, and only
    // where that name is free; what is not stored leaves nothing under its
    // name. The hidden file stays open, and so locked, until this is over.
    int store(Handle& h) {
        if (h.discarded) return 0;  // removed while being written: nothing to store
        const std::string final_path = join(h.directory, h.final_name);
        // The sync steps are offered to a hook also when syncing is off, so
        // that tests see them fail without waiting for a disk.
        int refused = h.failed ? h.error : ask(FileStep::sync, join(h.directory, h.temp));
        if (!h.failed && refused == 0 && sync_on_close && ::fdatasync(h.fd) != 0) refused = errno;
        auto taken = [&] { return !find_entry(drives, h.directory, h.final_cp866, Want::anything).empty(); };
        if (!h.failed && refused == 0) refused = publish(h.directory_fd, h.temp, h.final_name, final_path, taken, hook);
        if (h.failed || refused != 0) {
            error = refused;
            remove_temp(h);
            return -1;
        }
        refused = ask(FileStep::sync_directory, final_path);
        if (refused == 0 && sync_on_close && ::fsync(h.directory_fd) != 0) refused = errno;
        if (refused == 0) return 0;
        error = refused;
        // The name may not be on disk: the file is taken back rather than
        // left to a later power cut.
        if (names_file(h.directory_fd, h.final_name, h.fd)) ::unlinkat(h.directory_fd, h.final_name.c_str(), 0);
        return -1;
    }

    int free_handle() const {
        for (std::size_t i = 0; i < HANDLE_COUNT; ++i) {
            if (handles[i].fd < 0) return static_cast<int>(i);
        }
        return -1;
    }
};

LinuxFiles::LinuxFiles() : state_(std::make_unique<State>()) {
    state_->drives[DRIVE_C].mapped = true;
    state_->drives[DRIVE_C].root = "/";
}

LinuxFiles::~LinuxFiles() {
    for (Handle& h : state_->handles) {
        // A file still being written is not stored.
        if (h.fd >= 0 && h.writing && !h.discarded) state_->remove_temp(h);
        if (h.fd >= 0) ::close(h.fd);
        if (h.directory_fd >= 0) ::close(h.directory_fd);
    }
}

bool LinuxFiles::map_drive(char letter, const std::string& dir) {
    char upper = dos_upper(letter);
    if (upper < 'A' || upper > 'Z') return false;
    std::string root = canonical(dir);
    struct stat status {};
    if (root.empty() || ::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    Drive& drive = state_->drives[static_cast<std::size_t>(upper - 'A')];
    drive.mapped = true;
    drive.image = false;
    drive.root = root;
    drive.cwd.clear();
    state_->images[static_cast<std::size_t>(upper - 'A')].reset();
    return true;
}

std::string LinuxFiles::map_image(char letter, const std::string& image) {
    char upper = dos_upper(letter);
    if (upper < 'A' || upper > 'Z') return "no drive letter";
    auto drive = std::make_unique<ImageDrive>();
    drive->set_step_hook(state_->hook);
    std::string error = drive->open(image);
    if (!error.empty()) return error;
    Drive& mapped = state_->drives[static_cast<std::size_t>(upper - 'A')];
    mapped.mapped = true;
    mapped.image = true;
    mapped.root = drive->directory();  // where commands run
    mapped.cwd.clear();
    state_->images[static_cast<std::size_t>(upper - 'A')] = std::move(drive);
    return "";
}

void LinuxFiles::start_in(const std::string& dir) {
    std::string path = canonical(dir);
    int best = -1;
    std::vector<std::string> parts, best_parts;
    for (int d = 0; d < DRIVE_COUNT && !path.empty(); ++d) {
        const Drive& drive = state_->drives[static_cast<std::size_t>(d)];
        if (!drive.mapped || state_->images[static_cast<std::size_t>(d)] || !below_root(drive.root, path, parts))
            continue;
        if (best < 0 || drive.root.size() > state_->drives[static_cast<std::size_t>(best)].root.size()) {
            best = d;
            best_parts = parts;
        }
    }
    if (best < 0) {
        best = DRIVE_C;
        best_parts.clear();
    }
    state_->current = best;
    state_->drives[static_cast<std::size_t>(best)].cwd = best_parts;
}

void LinuxFiles::set_sync_on_close(bool on) { state_->sync_on_close = on; }

std::string LinuxFiles::linux_current_dir() const {
    const Drive& drive = state_->drives[static_cast<std::size_t>(state_->current)];
    return linux_path(drive, drive.cwd);
}

int LinuxFiles::open_read(const char* name) {
    state_->error = 0;
    std::string image_leaf;
    bool image_ok = false;
    if (ImageDrive* image = state_->image_of(name, image_leaf, image_ok))
        return image_ok && image_leaf != "." ? state_->image_handles.open_read(*image, image_leaf.c_str()) : -1;
    int number = state_->free_handle();
    if (number < 0) return state_->fail(EMFILE);
    std::string path = state_->resolve(name, Want::file);
    if (path.empty()) return state_->fail(ENOENT);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state_->fail(errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int reason = S_ISREG(status.st_mode) ? errno : EISDIR;
        ::close(fd);
        return state_->fail(reason);
    }
    Handle& h = state_->handles[static_cast<std::size_t>(number)];
    h = Handle{};
    h.fd = fd;
    return number;
}

int LinuxFiles::create_new(const char* name) {
    state_->error = 0;
    std::string image_leaf;
    bool image_ok = false;
    if (ImageDrive* image = state_->image_of(name, image_leaf, image_ok))
        return image_ok && image_leaf != "." ? state_->image_handles.create_new(*image, image_leaf.c_str()) : -1;
    int number = state_->free_handle();
    if (number < 0) return state_->fail(EMFILE);
    std::string directory, leaf;
    if (!state_->locate(name, directory, leaf) || leaf == "." || leaf == "..") return state_->fail(ENOENT);
    // Taken, in some letter case, or being written.
    if (!find_entry(state_->drives, directory, leaf, Want::anything).empty() || state_->pending(directory, leaf) != nullptr)
        return state_->fail(EEXIST);
    if (to_utf8(leaf).size() > NAME_MAX) return state_->fail(ENAMETOOLONG);  // no directory entry takes it
    int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) return state_->fail(errno);
    state_->clean_once(directory, directory_fd);
    Handle h;
    h.final_name = to_utf8(leaf);
    h.final_cp866 = leaf;
    h.directory = directory;
    h.fd = create_temp(directory_fd, h.final_name, h.temp);
    if (h.fd < 0) {
        const int reason = errno;
        ::close(directory_fd);
        return state_->fail(reason);
    }
    h.directory_fd = directory_fd;
    h.writing = true;
    state_->handles[static_cast<std::size_t>(number)] = std::move(h);
    return number;
}

std::int32_t LinuxFiles::length(int handle) {
    state_->error = 0;
    if (ImageHandles::owns(handle)) return state_->image_handles.length(handle);
    Handle* h = state_->handle(handle);
    struct stat status {};
    if (h == nullptr) return state_->fail(EBADF);
    if (::fstat(h->fd, &status) != 0) return state_->fail(errno);
    constexpr std::int64_t LARGEST = INT32_MAX;
    return static_cast<std::int32_t>(std::min<std::int64_t>(status.st_size, LARGEST));
}

std::int32_t LinuxFiles::read(int handle, std::uint8_t* buffer, std::uint32_t count) {
    state_->error = 0;
    if (ImageHandles::owns(handle)) return state_->image_handles.read(handle, buffer, count);
    Handle* h = state_->handle(handle);
    if (h == nullptr) return state_->fail(EBADF);
    if (count > INT32_MAX) return state_->fail(EINVAL);
    std::uint32_t done = 0;
    while (done < count) {  // each turn reads at least one byte, or ends
        ssize_t n = retry_interrupted([&] { return ::read(h->fd, buffer + done, count - done); });
        if (n < 0) return state_->fail(errno);
        if (n == 0) break;  // end of file
        done += static_cast<std::uint32_t>(n);
    }
    return static_cast<std::int32_t>(done);
}

std::int32_t LinuxFiles::write(int handle, const std::uint8_t* buffer, std::uint32_t count) {
    state_->error = 0;
    if (ImageHandles::owns(handle)) return state_->image_handles.write(handle, buffer, count);
    Handle* h = state_->handle(handle);
    if (h == nullptr || !h->writing) return state_->fail(EBADF);
    if (count > INT32_MAX) return state_->fail(EINVAL);
    std::uint32_t done = 0;
    while (done < count) {  // each turn writes at least one byte, or ends
        int refused = state_->ask(FileStep::write, join(h->directory, h->temp));
        ssize_t n = refused != 0 ? -1 : retry_interrupted([&] { return ::write(h->fd, buffer + done, count - done); });
        if (n <= 0) {
            // A write that moves nothing and reports nothing counts as a full disk.
            h->error = refused != 0 ? refused : n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::uint32_t>(n);
    }
    // What reached the file: a count short of `count` tells the caller the
    // disk refused the rest, and the file will not be stored.
    if (done < count) {
        h->failed = true;
        state_->error = h->error;
    }
    if (done == 0 && count > 0) return -1;
    return static_cast<std::int32_t>(done);
}

int LinuxFiles::close(int handle) {
    state_->error = 0;
    if (ImageHandles::owns(handle)) return state_->image_handles.close(handle);
    Handle* h = state_->handle(handle);
    if (h == nullptr) return state_->fail(EBADF);
    int result = h->writing ? state_->store(*h) : 0;
    if (::close(h->fd) != 0 && result == 0) result = state_->fail(errno);
    if (h->directory_fd >= 0) ::close(h->directory_fd);
    *h = Handle{};
    return result;
}

void LinuxFiles::set_step_hook(FileStepHook* hook) {
    state_->hook = hook;
    for (auto& image : state_->images) {
        if (image) image->set_step_hook(hook);
    }
}

int LinuxFiles::last_error() const { return state_->error; }

void LinuxFiles::report_failure(const char* action, const char* name, int error) {
    constexpr std::size_t DIR_ROOM = 512;
    char dir[DIR_ROOM];
    current_dir(dir, sizeof dir);
    write_file_failure(action, dir, name, error);
}

int LinuxFiles::remove(const char* name) {
    state_->error = 0;
    std::string image_leaf;
    bool image_ok = false;
    if (ImageDrive* image = state_->image_of(name, image_leaf, image_ok)) {
        if (!image_ok || image_leaf == ".") return -1;
        return state_->image_handles.discard(image_leaf.c_str()) ? 0 : image->erase(image_leaf.c_str());
    }
    // A file being written goes at once: its hidden file is removed, and
    // closing it stores nothing.
    std::string directory, leaf;
    if (state_->locate(name, directory, leaf)) {
        if (Handle* h = state_->pending(directory, leaf); h != nullptr) {
            h->discarded = true;
            return state_->remove_temp(*h);
        }
    }
    std::string path = state_->resolve(name, Want::file);
    if (path.empty()) return state_->fail(ENOENT);
    return ::unlink(path.c_str()) == 0 ? 0 : state_->fail(errno);
}

bool LinuxFiles::exists(const char* name) {
    std::string image_leaf;
    bool image_ok = false;
    if (ImageDrive* image = state_->image_of(name, image_leaf, image_ok)) return image_ok && (image_leaf == "." || image->exists(image_leaf.c_str()));
    ParsedPath parsed;
    if (!parse_path(name, state_->current, parsed) || parsed.components.empty()) return false;
    const std::string& leaf = parsed.components.back();
    if (leaf == "." || leaf == "..") {
        const Drive& drive = state_->drives[static_cast<std::size_t>(parsed.drive)];
        std::vector<std::string> parts = parsed.from_root ? std::vector<std::string>{} : drive.cwd;
        return drive.mapped && walk(state_->drives, drive, parts, parsed.components, parsed.components.size());
    }
    if (!state_->resolve(name, Want::anything).empty()) return true;
    // A file being written has its name already, though it is not yet seen under it.
    std::string directory, last;
    return state_->locate(name, directory, last) && state_->pending(directory, last) != nullptr;
}

int LinuxFiles::find_first(const char* mask, FoundFile& found) {
    state_->found.clear();
    state_->next_found = 0;
    state_->listed_directory.clear();
    state_->listed_short_names.clear();
    if (mask == nullptr) return 1;
    std::size_t length = ::strnlen(mask, PATH_LIMIT);
    if (length == PATH_LIMIT) return 1;
    std::string text(mask, length);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::size_t prefix = directory_prefix_length(text.c_str());
    std::string pattern = text.substr(prefix);
    if (pattern.empty()) return 1;

    std::string image_leaf;
    bool image_ok = false;
    if (ImageDrive* image = state_->image_of(text.c_str(), image_leaf, image_ok)) {
        if (image_ok) state_->found = image->list(pattern.c_str());
        return find_next(found);
    }
    // The directory the mask names: its own prefix with "." as the last component.
    std::string directory, leaf;
    if (!state_->locate((text.substr(0, prefix) + ".").c_str(), directory, leaf)) return 1;
    state_->listed_directory = directory;
    for (const Entry& entry : read_directory(state_->drives, directory)) {
        if (!entry.file || entry.dos.empty()) continue;
        if (entry.dos != entry.cp866 || !entry.exact) state_->listed_short_names[folded(entry.dos)] = entry.real;
        if (!match_mask(pattern.c_str(), entry.dos.c_str())) continue;
        FoundFile item{};
        static_assert(sizeof item.name == DOS_NAME_SIZE, "a listed name is an 8.3 name with its NUL");
        std::memcpy(item.name, entry.dos.c_str(), entry.dos.size() + 1);
        item.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.size, UINT32_MAX));
        state_->found.push_back(item);
    }
    return find_next(found);
}

int LinuxFiles::find_next(FoundFile& found) {
    if (state_->next_found >= state_->found.size()) return 1;
    found = state_->found[state_->next_found++];
    return 0;
}

void LinuxFiles::current_dir(char* out, std::size_t capacity) {
    if (capacity == 0) return;
    const Drive& drive = state_->drives[static_cast<std::size_t>(state_->current)];
    std::string head = {static_cast<char>('A' + state_->current), ':', '\\'};
    std::string rest;
    for (const std::string& part : drive.cwd) {
        if (!rest.empty()) rest += '\\';
        rest += to_cp866(part);
    }
    std::string text = head + rest;
    shorten_path(text.data(), capacity - 1);  // the drive, "..." and the end of the path
    std::size_t n = std::strlen(text.c_str());
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

void LinuxFiles::select_drive(int number) {
    if (number < 0 || number >= DRIVE_COUNT) return;
    if (state_->drives[static_cast<std::size_t>(number)].mapped) state_->current = number;
}

int LinuxFiles::change_dir(const char* path) {
    ParsedPath parsed;
    if (!parse_path(path, state_->current, parsed)) return -1;
    if (parsed.components.empty() && !parsed.from_root && !parsed.has_drive) return -1;  // nothing named
    Drive& drive = state_->drives[static_cast<std::size_t>(parsed.drive)];
    if (!drive.mapped) return -1;
    if (state_->images[static_cast<std::size_t>(parsed.drive)]) {
        // An image's only directory is its root.
        for (const std::string& component : parsed.components) {
            if (component != "." && component != "..") return -1;
        }
        return 0;
    }
    std::vector<std::string> parts = parsed.from_root ? std::vector<std::string>{} : drive.cwd;
    if (!walk(state_->drives, drive, parts, parsed.components, parsed.components.size())) return -1;
    drive.cwd = std::move(parts);
    return 0;
}

bool LinuxFiles::keeps_header(const std::uint8_t* header, char* name) {
    ImageDrive* image = state_->images[static_cast<std::size_t>(state_->current)].get();
    if (image == nullptr) return false;
    image->name_for(header, name);
    return true;
}

}  // namespace tov::host
