#include "host/drives/directory_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/drives/descriptor.h"
#include "host/pure/dos_names.h"
#include "host/drives/staged_files.h"
#include "host/base/eintr.h"
#include "host/pure/cp866_string.h"

namespace tov::host {
namespace {

// The longest Linux path of a directory that a path may lead into: room is
// left for a slash and the longest name, so that everything in it has a path
// that the system takes. A deeper directory is as good as missing.
constexpr std::size_t DIRECTORY_PATH_LIMIT = PATH_MAX - 2 - NAME_MAX;
// Entries read from one directory; any beyond are not seen.
constexpr std::size_t DIRECTORY_LIMIT = 65536;

std::string join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Whether the directory `root` holds the absolute, canonical path `path`.
bool root_holds(const std::string& root, const std::string& path) {
    if (root == "/" || path == root) return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Gives every listed entry its DOS name. Entries are in the order of their
// real names; a long name takes the lowest number whose short name no other
// entry uses, so the names stay the same as long as the directory does. An
// 8.3 name is the entry's own unless an earlier entry of its kind holds it in
// another letter case (UPPER.txt beside upper.TXT): a DOS listing holds each
// name once, so the later twin gets a short name (UPPER~1.TXT).
template <class Entries>
void name_entries(Entries& entries) {
    std::set<std::string> taken;
    for (const auto& entry : entries) {
        if (entry.exact) taken.insert(dos_folded(entry.cp866));
    }
    std::set<std::string> own_names[2];  // the 8.3 names held by files, and by directories
    // The next number to try for each short-name stem, so that many long
    // names with one stem do not each count up from 1.
    std::map<std::string, std::uint32_t> next_number;
    for (auto& entry : entries) {
        if (entry.hidden || !(entry.file || entry.directory)) continue;
        if (entry.exact && is_8_3_name(entry.cp866.c_str()) &&
            own_names[entry.directory ? 1 : 0].insert(dos_folded(entry.cp866)).second) {
            entry.dos = entry.cp866;
            continue;
        }
        char name[DOS_NAME_SIZE];
        make_short_name(entry.cp866.c_str(), 1, name);
        std::uint32_t& number = next_number[dos_folded(name)];
        if (number == 0) number = 1;
        for (; number <= SHORT_NAME_NUMBER_LIMIT; ++number) {
            make_short_name(entry.cp866.c_str(), number, name);
            if (taken.insert(dos_folded(name)).second) {
                entry.dos = name;
                break;
            }
        }
    }
}

// The length of the file open as `fd` (at most INT32_MAX), or -1 with errno.
std::int32_t length_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return -1;
    constexpr std::int64_t LARGEST = INT32_MAX;
    return static_cast<std::int32_t>(std::min<std::int64_t>(status.st_size, LARGEST));
}

// A file open for reading.
class ReadFile : public DriveFile {
public:
    explicit ReadFile(int fd) : fd_(fd) {}
    ~ReadFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    std::int32_t length() override {
        std::int32_t n = length_of(fd_);
        return n < 0 ? fail(errno) : n;
    }
    std::int32_t read(std::uint8_t* buffer, std::uint32_t count) override {
        if (count > INT32_MAX) return fail(EINVAL);
        std::uint32_t done = 0;
        while (done < count) {  // each turn reads at least one byte, or ends
            ssize_t n = retry_interrupted([&] { return ::read(fd_, buffer + done, count - done); });
            if (n < 0) return fail(errno);
            if (n == 0) break;  // end of file
            done += static_cast<std::uint32_t>(n);
        }
        return static_cast<std::int32_t>(done);
    }
    std::int32_t write(const std::uint8_t*, std::uint32_t) override { return fail(EBADF); }
    int close() override {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : fail(errno);
    }

private:
    int fd_;
};

}  // namespace

// A directory of the drive, open for a request (or held by a file being written, which closes it itself).
struct DirectoryDrive::Dir {
    std::string path;      // its Linux path, for names in the log and the steps
    int fd = -1;
    bool owned = true;
    ~Dir() {
        if (owned && fd >= 0) ::close(fd);
    }
};

// One directory entry and the DOS name it is known by.
struct DirectoryDrive::Entry {
    std::string real;    // as on disk (UTF-8)
    std::string cp866;   // the same in CP866, '_' for characters CP866 lacks
    bool exact = false;  // the CP866 spelling converts back to the real name
    bool hidden = false;
    bool directory = false;
    bool file = false;   // a regular file, or a symbolic link to one
    std::uint64_t size = 0;
    std::string dos;     // its 8.3 or generated short name; empty when it is never listed
};

// A created file, written under the hidden name `temp_` and given its name
// `final_name_` (as on disk; `final_cp866_` as the caller gave it) when it is
// closed, unless a write failed or it was removed meanwhile.
class StagedWrite : public DriveFile {
public:
    StagedWrite(DirectoryDrive& drive, std::string directory, int directory_fd, int fd, std::string temp,
                const std::string& name)
        : drive_(drive), directory_(std::move(directory)), directory_fd_(directory_fd), fd_(fd),
          temp_(std::move(temp)), final_name_(to_utf8(name)), final_cp866_(name) {
        drive_.writing_.push_back(this);
    }
    ~StagedWrite() override {
        // A file still being written is not stored.
        if (fd_ >= 0 && !discarded_) remove_temp();
        if (fd_ >= 0) ::close(fd_);
        if (directory_fd_ >= 0) ::close(directory_fd_);
        std::erase(drive_.writing_, this);
    }
    StagedWrite(const StagedWrite&) = delete;
    StagedWrite& operator=(const StagedWrite&) = delete;

    bool is(const std::string& directory, const std::string& key) const {
        return !discarded_ && directory_ == directory && dos_folded(final_cp866_) == key;
    }
    // Drops the file at once: its hidden file goes, and closing it stores nothing.
    int discard() {
        discarded_ = true;
        return remove_temp();
    }

    std::int32_t length() override {
        std::int32_t n = length_of(fd_);
        return n < 0 ? fail(errno) : n;
    }
    std::int32_t read(std::uint8_t*, std::uint32_t) override { return fail(EBADF); }
    std::int32_t write(const std::uint8_t* buffer, std::uint32_t count) override {
        error_ = 0;
        if (count > INT32_MAX) return fail(EINVAL);
        std::uint32_t done = 0;
        while (done < count) {  // each turn writes at least one byte, or ends
            ssize_t n = drive_.steps_.write(fd_, buffer + done, count - done, join(directory_, temp_));
            if (n <= 0) {
                // A write that moves nothing and reports nothing counts as a full disk.
                write_error_ = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::uint32_t>(n);
        }
        // What reached the file: a count short of `count` tells the caller the
        // disk refused the rest, and the file will not be stored.
        if (done < count) {
            failed_ = true;
            error_ = write_error_;
        }
        if (done == 0 && count > 0) return -1;
        return static_cast<std::int32_t>(done);
    }
    int close() override {
        error_ = 0;
        int result = store();
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && result == 0) result = fail(errno);
        return result;
    }

private:
    // Removes the hidden file of a file that is not to be stored.
    int remove_temp() {
        return drive_.steps_.remove_temp(directory_fd_, temp_.c_str(), join(directory_, temp_)) == 0 ? 0 : -1;
    }

    // A written file takes its name only once its data is on disk, and only
    // where that name is free; what is not stored leaves nothing under its
    // name. The hidden file stays open, and so locked, until this is over.
    int store() {
        if (discarded_) return 0;  // removed while being written: nothing to store
        const std::string final_path = join(directory_, final_name_);
        // The sync steps are made also when syncing is off (as skipped ones),
        // so that the steps are the same whether the disk is waited for or not.
        const Flush flush = drive_.rules_.sync_on_close ? Flush::data : Flush::skipped;
        int refused = failed_ ? write_error_ : drive_.steps_.sync(fd_, flush, join(directory_, temp_));
        const DirectoryDrive::Dir here{directory_, directory_fd_, false};
        auto taken = [&] { return !drive_.find_entry(here, final_cp866_, DirectoryDrive::Want::anything).empty(); };
        if (!failed_ && refused == 0)
            refused = publish(directory_fd_, temp_, final_name_, final_path, taken, drive_.steps_);
        if (failed_ || refused != 0) {
            remove_temp();
            return fail(refused);
        }
        refused = drive_.steps_.sync_directory(directory_fd_, flush, final_path);
        if (refused == 0) return 0;
        // The name may not be on disk: the file is taken back rather than
        // left to a later power cut.
        if (names_file(directory_fd_, final_name_, fd_)) ::unlinkat(directory_fd_, final_name_.c_str(), 0);
        return fail(refused);
    }

    DirectoryDrive& drive_;
    std::string directory_;
    int directory_fd_;
    int fd_;
    std::string temp_;
    std::string final_name_;
    std::string final_cp866_;
    bool failed_ = false;
    int write_error_ = 0;  // why a write failed: an errno value
    bool discarded_ = false;
};

std::string canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string out = resolved;
    std::free(resolved);
    return out;
}

void DirectoryRules::remove_root(int fd) {
    auto at = std::find_if(roots_.begin(), roots_.end(), [&](const auto& root) { return root.second == fd; });
    if (at != roots_.end()) roots_.erase(at);
}

bool DirectoryRules::roots_hold(const std::string& path) const {
    return std::any_of(roots_.begin(), roots_.end(), [&](const auto& root) { return root_holds(root.first, path); });
}

int DirectoryRules::root_holding(const std::string& path, std::string& rest) const {
    const std::pair<std::string, int>* best = nullptr;
    for (const auto& root : roots_) {
        if (root.second >= 0 && root_holds(root.first, path) && (best == nullptr || root.first.size() > best->first.size()))
            best = &root;
    }
    if (best == nullptr) return -1;
    const std::size_t skip = best->first == "/" ? 1 : best->first.size() + 1;
    rest = path.size() > skip ? path.substr(skip) : std::string{};
    return best->second;
}

DirectoryDrive::DirectoryDrive(std::string root, DirectoryRules& rules, FileSteps& steps, NoteLog& notes)
    : root_(std::move(root)), rules_(rules), steps_(steps), notes_(notes) {
    root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    rules_.add_root(root_, root_fd_);
}

DirectoryDrive::~DirectoryDrive() {
    rules_.remove_root(root_fd_);
    if (root_fd_ >= 0) ::close(root_fd_);
}

std::string DirectoryDrive::linux_dir(const Folder& folder) const {
    std::string path = root_;
    for (const std::string& part : folder) path = join(path, part);
    return path;
}

int DirectoryDrive::open_in_roots(const std::string& path, int flags) const {
    std::string target = canonical_path(path);
    if (target.empty()) return -1;
    std::string rest;
    int root_fd = rules_.root_holding(target, rest);
    if (root_fd < 0) {
        errno = EXDEV;
        return -1;
    }
    return open_beneath(root_fd, rest, flags, rules_.beneath);
}

bool DirectoryDrive::open_dir(const Folder& folder, Dir& dir) {
    dir.path = linux_dir(folder);
    std::string relative;
    for (const std::string& part : folder) relative = relative.empty() ? part : relative + "/" + part;
    constexpr int flags = O_RDONLY | O_DIRECTORY;
    int fd = root_fd_ < 0 ? (errno = ENOENT, -1) : open_beneath(root_fd_, relative, flags, rules_.beneath);
    // A link on the way that leads into another drive: opened beneath that drive's root.
    if (fd < 0 && errno == EXDEV) fd = open_in_roots(dir.path, flags);
    if (fd < 0) {
        fail(errno == EXDEV || errno == ELOOP || errno == ENOTDIR ? ENOENT : errno);
        return false;
    }
    dir.fd = fd;
    return true;
}

int DirectoryDrive::follow(const Dir& dir, const std::string& real, int flags) const {
    int fd = open_beneath(dir.fd, real, flags, rules_.beneath);
    if (fd >= 0 || errno != EXDEV) return fd;
    return open_in_roots(join(dir.path, real), flags);
}

bool DirectoryDrive::has_kind(const Dir& dir, const std::string& real, Want want) const {
    struct stat status {};
    if (::fstatat(dir.fd, real.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (want == Want::anything) return true;
    if (S_ISLNK(status.st_mode)) {
        Descriptor target(follow(dir, real, O_PATH));
        if (target.get() < 0 || ::fstat(target.get(), &status) != 0) return false;
    }
    return want == Want::directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

std::string DirectoryDrive::find_case_twin(const Dir& dir, const std::string& name, Want want) {
    const std::string key = dos_folded(name);
    std::set<std::string> twins;
    if (index_.names(dir.fd, key, twins)) {
        for (const std::string& real : twins) {
            if (has_kind(dir, real, want)) return real;
        }
        return {};
    }
    // No index: the directory is read. Letters and their capitals have UTF-8
    // spellings of the same length, so only names of that length are compared.
    const std::size_t utf8_length = to_utf8(name).size();
    std::string best;
    DIR* listing = open_listing(dir.fd);
    if (listing == nullptr) return best;
    for (std::size_t count = 0; count < DIRECTORY_LIMIT; ++count) {
        dirent* item = ::readdir(listing);
        if (item == nullptr) break;
        std::string_view real = item->d_name;
        if (real.size() != utf8_length || (!best.empty() && real >= best)) continue;
        std::string cp866 = to_cp866(real);
        if (dos_folded(cp866) != key || to_utf8(cp866) != real) continue;
        if (has_kind(dir, std::string(real), want)) best = real;
    }
    ::closedir(listing);
    return best;
}

std::string DirectoryDrive::find_entry(const Dir& dir, const std::string& name, Want want) {
    std::string exact = to_utf8(name);
    if (has_kind(dir, exact, want)) return exact;
    std::string twin = find_case_twin(dir, name, want);
    // Only a name with '~' can be a short name, so only such a name costs a look at what every entry is.
    if (!twin.empty() || name.find('~') == std::string::npos) return twin;
    std::string key = dos_folded(name);
    for (const Entry& entry : read_directory(dir)) {
        const bool kind = want == Want::anything || (want == Want::directory ? entry.directory : entry.file);
        if (!entry.dos.empty() && kind && dos_folded(entry.dos) == key) return entry.real;
    }
    return {};
}

std::vector<DirectoryDrive::Entry> DirectoryDrive::read_directory(const Dir& dir) const {
    std::vector<Entry> entries;
    DIR* directory = open_listing(dir.fd);
    if (directory == nullptr) return entries;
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
        bool known = ::fstatat(dir.fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISLNK(status.st_mode)) {
            // A link counts as what it leads to only when that stays inside the drives.
            Descriptor target(follow(dir, entry.real, O_PATH));
            known = target.get() >= 0 && ::fstat(target.get(), &status) == 0;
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

bool DirectoryDrive::enter(Folder& folder, const std::string& name) {
    Dir dir;
    if (!open_dir(folder, dir)) return false;
    std::string real = find_entry(dir, name, Want::directory);
    if (real.empty() || dir.path.size() + 1 + real.size() > DIRECTORY_PATH_LIMIT) return false;
    folder.push_back(std::move(real));
    return true;
}

bool DirectoryDrive::holds(const std::string& path, Folder& folder, std::size_t& root_length) const {
    folder.clear();
    if (!root_holds(root_, path)) return false;
    std::size_t start = root_ == "/" ? 1 : root_.size() + 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) folder.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    root_length = root_.size();
    return true;
}

std::string DirectoryDrive::resolve(const Dir& dir, const std::string& name, bool file) {
    // A short name that the last listing gave a file of the directory
    // denotes that file alone, as long as it is there.
    if (dir.path == listed_directory_) {
        auto listed = listed_short_names_.find(dos_folded(name));
        if (listed != listed_short_names_.end()) {
            return has_kind(dir, listed->second, Want::file) ? listed->second : std::string{};
        }
    }
    return find_entry(dir, name, file ? Want::file : Want::anything);
}

StagedWrite* DirectoryDrive::pending(const std::string& directory, const std::string& name) const {
    std::string key = dos_folded(name);
    for (StagedWrite* file : writing_) {
        if (file->is(directory, key)) return file;
    }
    return nullptr;
}

void DirectoryDrive::clean_once(const std::string& directory, int directory_fd) {
    if (!cleaned_.insert(directory).second) return;
    std::vector<std::string> removed;
    clean_leftovers(directory_fd, removed);
    note_removed_leftovers(removed, notes_);
}

std::unique_ptr<DriveFile> DirectoryDrive::open_read(const Folder& folder, const std::string& name) {
    clear_error();
    Dir dir;
    if (!open_dir(folder, dir)) return nullptr;
    std::string real = resolve(dir, name, true);
    if (real.empty()) return fail(ENOENT), nullptr;
    Descriptor fd(follow(dir, real, O_RDONLY));
    if (fd.get() < 0) return fail(errno == EXDEV || errno == ELOOP ? ENOENT : errno), nullptr;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(S_ISREG(status.st_mode) ? errno : EISDIR), nullptr;
    return std::make_unique<ReadFile>(fd.release());
}

std::unique_ptr<DriveFile> DirectoryDrive::create(const Folder& folder, const std::string& name) {
    clear_error();
    Dir dir;
    if (!open_dir(folder, dir)) return nullptr;
    // Taken, in some letter case, or being written.
    if (!find_entry(dir, name, Want::anything).empty() || pending(dir.path, name) != nullptr)
        return fail(EEXIST), nullptr;
    if (to_utf8(name).size() > NAME_MAX) return fail(ENAMETOOLONG), nullptr;  // no directory entry takes it
    clean_once(dir.path, dir.fd);
    std::string temp;
    int fd = create_temp(dir.fd, to_utf8(name), temp);
    if (fd < 0) return fail(errno), nullptr;
    const int directory_fd = dir.fd;
    dir.fd = -1;  // the written file's from now on
    return std::make_unique<StagedWrite>(*this, dir.path, directory_fd, fd, std::move(temp), name);
}

int DirectoryDrive::remove(const Folder& folder, const std::string& name) {
    clear_error();
    Dir dir;
    if (!open_dir(folder, dir)) return -1;
    // A file being written goes at once: its hidden file is removed, and
    // closing it stores nothing.
    if (StagedWrite* file = pending(dir.path, name); file != nullptr) return file->discard();
    std::string real = resolve(dir, name, true);
    if (real.empty()) return fail(ENOENT);
    // The entry goes from the directory held open, whatever its name stands for by now.
    return ::unlinkat(dir.fd, real.c_str(), 0) == 0 ? 0 : fail(errno);
}

bool DirectoryDrive::exists(const Folder& folder, const std::string& name) {
    clear_error();
    Dir dir;
    if (!open_dir(folder, dir)) return false;
    // A file being written has its name already, though it is not yet seen under it.
    return !resolve(dir, name, false).empty() || pending(dir.path, name) != nullptr;
}

std::vector<FoundFile> DirectoryDrive::list(const Folder& folder, const char* pattern) {
    clear_error();
    std::vector<FoundFile> found;
    Dir dir;
    if (!open_dir(folder, dir)) return found;
    listed_directory_ = dir.path;
    listed_short_names_.clear();
    for (const Entry& entry : read_directory(dir)) {
        if (!entry.file || entry.dos.empty()) continue;
        if (entry.dos != entry.cp866 || !entry.exact) listed_short_names_[dos_folded(entry.dos)] = entry.real;
        if (!match_mask(pattern, entry.dos.c_str())) continue;
        FoundFile item{};
        static_assert(sizeof item.name == DOS_NAME_SIZE, "a listed name is an 8.3 name with its NUL");
        std::memcpy(item.name, entry.dos.c_str(), entry.dos.size() + 1);
        item.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.size, UINT32_MAX));
        found.push_back(item);
    }
    return found;
}

}  // namespace tov::host
