#include "host/drives/files.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/drives/directory_drive.h"
#include "host/pure/dos_names.h"
#include "host/drives/file_errors.h"
#include "host/drives/image_drive.h"
#include "host/pure/cp866_string.h"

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

bool is_separator(char c) { return c == '\\' || c == '/'; }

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

bool is_dot(const std::string& name) { return name == "." || name == ".."; }

// The number of drive letter `letter` (either case), or -1.
int drive_number(char letter) {
    char upper = dos_upper(letter);
    return upper >= 'A' && upper <= 'Z' ? upper - 'A' : -1;
}

}  // namespace

struct LinuxFiles::State {
    int error = 0;  // last_error()
    // The drive's words for it, where it gave them.
    std::string error_text;
    void clear_error() {
        error = 0;
        error_text.clear();
    }
    // Notes why a call fails (an errno value, or 0 when it is not known) and gives -1.
    int fail(int reason) {
        error = reason;
        error_text.clear();
        return -1;
    }
    // Notes the reason that `drive` gives for its last call's failure.
    int fail_on(const Drive& drive) {
        fail(drive.error());
        error_text = drive.error_text();
        return -1;
    }
    FileSteps& steps;  // through which the drives made here change the disk
    NoteLog& notes;    // where they say their notes
    // Declared before the drives, which follow these rules while they last.
    DirectoryRules rules;
    std::array<std::unique_ptr<Drive>, DRIVE_COUNT> drives;
    std::array<Folder, DRIVE_COUNT> folders;  // each drive's current directory
    int current = DRIVE_C;
    // The open files, on any drive; declared after the drives, which outlive them.
    struct Open {
        int drive = -1;
        std::unique_ptr<DriveFile> file;
    };
    std::array<Open, HANDLE_COUNT> handles;
    std::vector<FoundFile> found;  // the results of the last find_first
    std::size_t next_found = 0;

    State(FileSteps& file_steps, NoteLog& note_log) : steps(file_steps), notes(note_log) {}
    ~State() {
        // The files go before their drives.
        for (Open& open : handles) open = Open{};
    }

    // Follows the first `count` of `components` from `folder` on `drive`;
    // ".." stops at the root. False when one is missing or too deep.
    static bool walk(Drive& drive, Folder& folder, const std::vector<std::string>& components, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& component = components[i];
            if (component == ".") continue;
            if (component == "..") {
                if (!folder.empty()) folder.pop_back();
                continue;
            }
            if (folder.size() == DEPTH_LIMIT || !drive.enter(folder, component)) return false;
        }
        return true;
    }

    // Where a caller's path leads: its drive, the folder that holds its
    // last component, and that component (which may be "." or "..").
    struct Place {
        int number = -1;
        Drive* drive = nullptr;
        Folder folder;
        std::string leaf;
    };
    // False when the path or its directory is wrong.
    bool locate(const char* path, Place& place) const {
        ParsedPath parsed;
        if (!parse_path(path, current, parsed) || parsed.components.empty()) return false;
        Drive* drive = drives[static_cast<std::size_t>(parsed.drive)].get();
        if (drive == nullptr) return false;
        place.number = parsed.drive;
        place.drive = drive;
        place.folder = parsed.from_root ? Folder{} : folders[static_cast<std::size_t>(parsed.drive)];
        place.leaf = parsed.components.back();
        return walk(*drive, place.folder, parsed.components, parsed.components.size() - 1);
    }

    // Locates a path whose last component names a file: false when it does
    // not lead to one, or ends in "." or "..".
    bool locate_file(const char* path, Place& place) const { return locate(path, place) && !is_dot(place.leaf); }

    Open* handle(int number) {
        if (number < 0 || static_cast<std::size_t>(number) >= HANDLE_COUNT) return nullptr;
        Open& open = handles[static_cast<std::size_t>(number)];
        return open.file ? &open : nullptr;
    }

    int free_handle() const {
        for (std::size_t i = 0; i < HANDLE_COUNT; ++i) {
            if (!handles[i].file) return static_cast<int>(i);
        }
        return -1;
    }

    // Gives a file just opened on the place's drive the handle `number`,
    // or notes the drive's reason why it could not be opened.
    int take(int number, const Place& place, std::unique_ptr<DriveFile> file) {
        if (!file) return fail_on(*place.drive);
        handles[static_cast<std::size_t>(number)] = Open{place.number, std::move(file)};
        return number;
    }
};

LinuxFiles::LinuxFiles(FileSteps& steps, NoteLog& notes) : state_(std::make_unique<State>(steps, notes)) {
    state_->drives[DRIVE_C] = std::make_unique<DirectoryDrive>("/", state_->rules, steps, notes);
}

LinuxFiles::~LinuxFiles() = default;

bool LinuxFiles::mount(char letter, std::unique_ptr<Drive> drive) {
    int number = drive_number(letter);
    if (number < 0 || !drive) return false;
    for (State::Open& open : state_->handles) {
        if (open.drive == number) open = State::Open{};
    }
    state_->drives[static_cast<std::size_t>(number)] = std::move(drive);
    state_->folders[static_cast<std::size_t>(number)].clear();
    return true;
}

DirectoryRules& LinuxFiles::directory_rules() { return state_->rules; }
FileSteps& LinuxFiles::file_steps() { return state_->steps; }
NoteLog& LinuxFiles::notes() { return state_->notes; }

bool LinuxFiles::map_drive(char letter, const std::string& dir) {
    if (drive_number(letter) < 0) return false;
    std::string root = canonical_path(dir);
    struct stat status {};
    if (root.empty() || ::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    return mount(letter, std::make_unique<DirectoryDrive>(root, state_->rules, state_->steps, state_->notes));
}

std::string LinuxFiles::map_image(char letter, const std::string& image) {
    if (drive_number(letter) < 0) return "no drive letter";
    auto drive = std::make_unique<ImageDrive>(state_->steps, state_->notes);
    std::string error = drive->open(image);
    if (!error.empty()) return error;
    mount(letter, std::move(drive));
    return "";
}

void LinuxFiles::start_in(const std::string& dir) {
    std::string path = canonical_path(dir);
    int best = -1;
    std::size_t best_length = 0;
    Folder folder, best_folder;
    for (int d = 0; d < DRIVE_COUNT && !path.empty(); ++d) {
        const Drive* drive = state_->drives[static_cast<std::size_t>(d)].get();
        std::size_t root_length = 0;
        if (drive == nullptr || !drive->holds(path, folder, root_length)) continue;
        if (best < 0 || root_length > best_length) {
            best = d;
            best_length = root_length;
            best_folder = folder;
        }
    }
    if (best < 0) {
        best = DRIVE_C;
        best_folder.clear();
    }
    if (best_folder.size() > DEPTH_LIMIT) best_folder.resize(DEPTH_LIMIT);
    state_->current = best;
    state_->folders[static_cast<std::size_t>(best)] = best_folder;
}

void LinuxFiles::set_sync_on_close(bool on) { state_->rules.sync_on_close = on; }

std::string LinuxFiles::linux_current_dir() const {
    auto current = static_cast<std::size_t>(state_->current);
    return state_->drives[current]->linux_dir(state_->folders[current]);
}

int LinuxFiles::open_read(const char* name) {
    state_->clear_error();
    int number = state_->free_handle();
    if (number < 0) return state_->fail(EMFILE);
    State::Place place;
    if (!state_->locate_file(name, place)) return state_->fail(ENOENT);
    return state_->take(number, place, place.drive->open_read(place.folder, place.leaf));
}

int LinuxFiles::create_new(const char* name) {
    state_->clear_error();
    int number = state_->free_handle();
    if (number < 0) return state_->fail(EMFILE);
    State::Place place;
    if (!state_->locate_file(name, place)) return state_->fail(ENOENT);
    return state_->take(number, place, place.drive->create(place.folder, place.leaf));
}

std::int32_t LinuxFiles::length(int handle) {
    state_->clear_error();
    State::Open* open = state_->handle(handle);
    if (open == nullptr) return state_->fail(EBADF);
    std::int32_t n = open->file->length();
    return n < 0 ? state_->fail(open->file->error()) : n;
}

std::int32_t LinuxFiles::read(int handle, std::uint8_t* buffer, std::uint32_t count) {
    state_->clear_error();
    State::Open* open = state_->handle(handle);
    if (open == nullptr) return state_->fail(EBADF);
    std::int32_t n = open->file->read(buffer, count);
    return n < 0 ? state_->fail(open->file->error()) : n;
}

std::int32_t LinuxFiles::write(int handle, const std::uint8_t* buffer, std::uint32_t count) {
    state_->clear_error();
    State::Open* open = state_->handle(handle);
    if (open == nullptr) return state_->fail(EBADF);
    std::int32_t n = open->file->write(buffer, count);
    // A short count tells the caller the disk refused the rest.
    if (n < 0 || static_cast<std::uint32_t>(n) < count) state_->error = open->file->error();
    return n;
}

int LinuxFiles::close(int handle) {
    state_->clear_error();
    State::Open* open = state_->handle(handle);
    if (open == nullptr) return state_->fail(EBADF);
    int result = open->file->close();
    if (result != 0) state_->error = open->file->error();
    *open = State::Open{};
    return result;
}

int LinuxFiles::last_error() const { return state_->error; }

void LinuxFiles::report_failure(const char* action, const char* name, int error) {
    constexpr std::size_t DIR_ROOM = 512;
    char dir[DIR_ROOM];
    current_dir(dir, sizeof dir);
    write_file_failure(action, dir, name, error, error == state_->error ? state_->error_text : std::string());
}

int LinuxFiles::remove(const char* name) {
    state_->clear_error();
    State::Place place;
    if (!state_->locate_file(name, place)) return state_->fail(ENOENT);
    return place.drive->remove(place.folder, place.leaf) == 0 ? 0 : state_->fail_on(*place.drive);
}

bool LinuxFiles::exists(const char* name) {
    State::Place place;
    if (!state_->locate(name, place)) return false;
    // "." and ".." name the directory that the path reached.
    return is_dot(place.leaf) || place.drive->exists(place.folder, place.leaf);
}

int LinuxFiles::find_first(const char* mask, FoundFile& found) {
    state_->found.clear();
    state_->next_found = 0;
    if (mask == nullptr) return 1;
    std::size_t length = ::strnlen(mask, PATH_LIMIT);
    if (length == PATH_LIMIT) return 1;
    std::string text(mask, length);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::size_t prefix = directory_prefix_length(text.c_str());
    std::string pattern = text.substr(prefix);
    if (pattern.empty()) return 1;
    // The directory the mask names: its own prefix with "." as the last component.
    State::Place place;
    if (!state_->locate((text.substr(0, prefix) + ".").c_str(), place)) return 1;
    state_->clear_error();
    state_->found = place.drive->list(place.folder, pattern.c_str());
    // A listing that failed for a reason the drive can name (an image that
    // is no longer the one opened at start) says so beside the log's "no files".
    if (place.drive->error() != 0 && !place.drive->error_text().empty()) {
        state_->fail_on(*place.drive);
        report_failure("list", text.c_str(), state_->error);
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
    std::string head = {static_cast<char>('A' + state_->current), ':', '\\'};
    std::string rest;
    for (const std::string& part : state_->folders[static_cast<std::size_t>(state_->current)]) {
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
    if (state_->drives[static_cast<std::size_t>(number)]) state_->current = number;
}

int LinuxFiles::change_dir(const char* path) {
    ParsedPath parsed;
    if (!parse_path(path, state_->current, parsed)) return -1;
    if (parsed.components.empty() && !parsed.from_root && !parsed.has_drive) return -1;  // nothing named
    auto number = static_cast<std::size_t>(parsed.drive);
    Drive* drive = state_->drives[number].get();
    if (drive == nullptr) return -1;
    Folder folder = parsed.from_root ? Folder{} : state_->folders[number];
    if (!State::walk(*drive, folder, parsed.components, parsed.components.size())) return -1;
    state_->folders[number] = std::move(folder);
    return 0;
}

bool LinuxFiles::store_received_through(Files& through, const ReceivedFile& file, StoreLog& log) {
    auto current = static_cast<std::size_t>(state_->current);
    Drive& drive = *state_->drives[current];
    if (!drive.keeps_whole_images()) return store_by_name(through, file, log);
    state_->clear_error();
    char listed[DOS_NAME_SIZE] = {};
    if (drive.store_whole(state_->folders[current], file.image, file.size, listed) != 0) {
        state_->fail_on(drive);
        char name[DOS_NAME_SIZE];
        received_name(file, name);
        through.report_failure("create", name, through.last_error());
        return false;
    }
    char shown[DOS_NAME_SIZE];
    shown_name(listed, shown);
    log.kept_as(shown, file.size);
    return true;
}

}  // namespace tov::host
