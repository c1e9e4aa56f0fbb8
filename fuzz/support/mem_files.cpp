/*
 * Keeps a small DOS-like disk in memory, so that file calls run without a real one, and aborts the
 * run when a call breaks a rule. Names are brought to one canonical form, which a map turns into
 * the index of the live file. Handles hold the same index, and entries are never taken out of the
 * file and handle vectors, so an index stays good after a delete or a replacement. One chosen
 * fault can make calls fail; a failed write is remembered in the file until its close, which then
 * drops it.
 */
#include "fuzz/support/mem_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/pure/dos_names.h"

namespace tov::fuzz {

void (*before_violation)() = nullptr;

void violation(const char* what, const std::string& detail) {
    if (before_violation != nullptr) before_violation();
    std::fprintf(stderr, "\nfuzz: invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// The second byte serves both as call number and as room. With bytes 0x85 and 10, 133 % 9 = 7
// picks exists, the top bit makes it persistent, nth is 10 % 8 + 1 = 3 and room is 2560. KINDS
// must equal the number of enumerators, or the cast misses a kind or yields one that does not
// exist.
FilesFault FilesFault::read(Input& in) {
    constexpr int KINDS = 9;
    std::uint8_t a = in.byte();
    std::uint8_t b = in.byte();
    FilesFault f;
    f.kind = static_cast<Kind>(a % KINDS);
    f.at.persistent = (a & 0x80) != 0;
    f.at.nth = b % 8u + 1;
    f.room = std::uint64_t{b} * 256;
    return f;
}

MemFiles::MemFiles() { dirs_.push_back("\\"); }

// Expects a canonical path other than the root: "\GAMES\A.TXT" gives "\GAMES", and "\A.TXT" gives
// "\", since a cut at 0 would otherwise leave an empty string.
std::string MemFiles::parent_of(const std::string& path) {
    std::size_t cut = path.rfind('\\');
    return cut == 0 ? "\\" : path.substr(0, cut);
}

// Splits the path into parts, resolves them and joins them again. With "\GAMES" current,
// "..\a.txt" becomes "\A.TXT". A drive other than C: or a bare "C:" gives "", while ".." at the
// root is ignored.
std::string MemFiles::canonical(const char* path) const {
    std::string rest = path;
    if (rest.size() >= 2 && rest[1] == ':') {
        if (host::dos_upper(rest[0]) != 'C') return "";
        rest = rest.substr(2);
    }
    if (rest.empty()) return "";
    std::vector<std::string> parts;
    if (rest[0] != '\\' && rest[0] != '/') {
        // Starts behind the leading backslash, so the root itself adds no parts.
        for (std::size_t at = 1; at < cwd_.size();) {
            std::size_t end = cwd_.find('\\', at);
            if (end == std::string::npos) end = cwd_.size();
            parts.push_back(cwd_.substr(at, end - at));
            at = end + 1;
        }
    }
    std::string part;
    auto take = [&] {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    };
    for (char c : rest) {
        if (c == '\\' || c == '/') {
            take();
        } else {
            part += host::dos_upper(c);
        }
    }
    // The last part has no separator behind it, so the loop has not taken it yet.
    take();
    std::string out;
    for (const auto& p : parts) out += "\\" + p;
    return out.empty() ? "\\" : out;
}

int MemFiles::live(const std::string& path) const {
    auto it = live_.find(path);
    return it == live_.end() ? -1 : it->second;
}

bool MemFiles::is_dir(const std::string& path) const {
    return std::find(dirs_.begin(), dirs_.end(), path) != dirs_.end();
}

const MemFile* MemFiles::find(const char* path) const {
    int i = live(canonical(path));
    return i < 0 ? nullptr : &files_[static_cast<std::size_t>(i)];
}

bool MemFiles::put(const char* path, std::vector<std::uint8_t> bytes) {
    std::string p = canonical(path);
    if (p.empty() || p == "\\" || is_dir(p) || !is_dir(parent_of(p))) return false;
    int i = live(p);
    // The replaced entry stays in the vector, marked removed, so that indexes held by handles and
    // the map do not shift.
    if (i >= 0) files_[static_cast<std::size_t>(i)].removed = true;
    MemFile f;
    f.path = p;
    f.bytes = std::move(bytes);
    files_.push_back(std::move(f));
    live_[p] = static_cast<int>(files_.size() - 1);
    return true;
}

void MemFiles::add_dir(const char* path) {
    std::string p = canonical(path);
    if (!p.empty() && !is_dir(p)) dirs_.push_back(p);
}

void MemFiles::check_closed() const {
    for (const auto& h : handles_) {
        if (h.open) violation("a file handle is left open", files_[static_cast<std::size_t>(h.file)].path);
    }
}

// Counts calls of the faulted kind only, so each file operation must ask once; a second question
// would move the nth call.
bool MemFiles::fails(FilesFault::Kind kind) {
    if (fault_.kind != kind) return false;
    std::uint32_t n = ++calls_[kind];
    bool fail = fault_.at.strikes(n);
    fault_hit_ = fault_hit_ || fail;
    return fail;
}

// Closed handles keep their slot and numbers are not reused, so a stale handle is caught instead
// of reaching another file. The reference lasts only until the next handle is added.
MemFiles::Handle& MemFiles::handle_of(int handle, const char* call) {
    if (handle < 0 || static_cast<std::size_t>(handle) >= handles_.size() ||
        !handles_[static_cast<std::size_t>(handle)].open) {
        violation("a file call on a handle that is not open", std::string(call) + " " + std::to_string(handle));
    }
    return handles_[static_cast<std::size_t>(handle)];
}

int MemFiles::open_read(const char* name) {
    if (fails(FilesFault::Kind::open_read)) return -1;
    int i = live(canonical(name));
    if (i < 0) return -1;
    ++files_[static_cast<std::size_t>(i)].opens;
    handles_.push_back(Handle{i, false, true, 0});
    return static_cast<int>(handles_.size() - 1);
}

int MemFiles::create_new(const char* name) {
    std::string p = canonical(name);
    if (p.empty() || p == "\\" || is_dir(p) || !is_dir(parent_of(p)) || live(p) >= 0) return -1;
    // Checked after the name, so a create refused for its path does not use up a count; open_read
    // counts even a missing name.
    if (fails(FilesFault::Kind::create_new)) return -1;
    MemFile f;
    f.path = p;
    f.made_in_run = true;
    f.opens = 1;
    files_.push_back(std::move(f));
    live_[p] = static_cast<int>(files_.size() - 1);
    handles_.push_back(Handle{static_cast<int>(files_.size() - 1), true, true, 0});
    if (on_create) on_create(files_.back());
    return static_cast<int>(handles_.size() - 1);
}

std::int32_t MemFiles::length(int handle) {
    Handle& h = handle_of(handle, "length");
    if (fails(FilesFault::Kind::length)) return -1;
    return static_cast<std::int32_t>(files_[static_cast<std::size_t>(h.file)].bytes.size());
}

std::int32_t MemFiles::read(int handle, std::uint8_t* buffer, std::uint32_t count) {
    Handle& h = handle_of(handle, "read");
    if (h.writing) violation("a read from a file opened for writing");
    if (fails(FilesFault::Kind::read)) return -1;
    const auto& bytes = files_[static_cast<std::size_t>(h.file)].bytes;
    // The position never passes the size, since files only grow and each read stops at the end, so
    // the subtraction cannot wrap. At the end the result is 0.
    std::size_t n = std::min<std::size_t>(count, bytes.size() - h.position);
    std::memcpy(buffer, bytes.data() + h.position, n);
    h.position += n;
    return static_cast<std::int32_t>(n);
}

std::int32_t MemFiles::write(int handle, const std::uint8_t* buffer, std::uint32_t count) {
    Handle& h = handle_of(handle, "write");
    if (!h.writing) violation("a write to a file opened for reading");
    MemFile& f = files_[static_cast<std::size_t>(h.file)];
    std::uint32_t passed = count;
    std::int32_t result = static_cast<std::int32_t>(count);
    if (fails(FilesFault::Kind::write)) {
        // A failing write still stores half: 100 bytes leave 50 and return 50, while 1 byte leaves
        // none and returns -1.
        passed = count / 2;
        result = passed == 0 ? -1 : static_cast<std::int32_t>(passed);
    } else if (fault_.kind == FilesFault::Kind::room && written_ + count > fault_.room) {
        // Room is shared by all files and not given back by deletes. With room 512 and 400
        // written, a write of 200 stores 112 and returns 112.
        passed = static_cast<std::uint32_t>(fault_.room - std::min(fault_.room, written_));
        result = passed == 0 ? -1 : static_cast<std::int32_t>(passed);
    }
    f.bytes.insert(f.bytes.end(), buffer, buffer + passed);
    written_ += passed;
    if (result != static_cast<std::int32_t>(count)) f.failed = true;
    return result;
}

int MemFiles::close(int handle) {
    Handle& h = handle_of(handle, "close");
    h.open = false;
    MemFile& f = files_[static_cast<std::size_t>(h.file)];
    --f.opens;
    bool fail = fails(FilesFault::Kind::close);
    if (h.writing) {
        if (fail) f.failed = true;
        f.closed_ok = !f.failed;
        // A file deleted while being written is already out of the map; erasing its path again
        // could drop a newer file of the same name.
        if (f.failed && !f.removed) {
            f.removed = true;
            live_.erase(f.path);
            return -1;
        }
    }
    return fail ? -1 : 0;
}

int MemFiles::remove(const char* name) {
    int i = live(canonical(name));
    if (i < 0) return -1;
    MemFile& f = files_[static_cast<std::size_t>(i)];
    for (const Handle& h : handles_) {
        if (h.open && h.file == i && !h.writing) violation("a file open for reading is deleted", f.path);
    }
    // Runs while the file is still live and unmarked, so the callback sees it as it was before the
    // delete.
    if (on_remove) on_remove(f);
    f.removed = true;
    live_.erase(f.path);
    return 0;
}

bool MemFiles::exists(const char* name) {
    if (fails(FilesFault::Kind::exists)) return false;
    std::string p = canonical(name);
    return !p.empty() && (is_dir(p) || live(p) >= 0);
}

// Collects all matches at once, so files deleted or made between find_next calls do not disturb
// the search. A new search discards the previous one. Directories are not reported.
int MemFiles::find_first(const char* mask, host::FoundFile& found) {
    found_.clear();
    next_found_ = 0;
    std::size_t cut = host::directory_prefix_length(mask);
    std::string prefix(mask, cut);
    const char* pattern = mask + cut;
    std::string dir = prefix.empty() ? cwd_ : canonical(prefix.c_str());
    if (*pattern == 0 || dir.empty() || !is_dir(dir)) return 1;
    for (const auto& f : files_) {
        if (f.removed || parent_of(f.path) != dir) continue;
        std::string name = f.path.substr(f.path.rfind('\\') + 1);
        if (!host::is_8_3_name(name.c_str()) || !host::match_mask(pattern, name.c_str())) continue;
        host::FoundFile entry{};
        std::memcpy(entry.name, name.c_str(), name.size() + 1);
        entry.size = static_cast<std::uint32_t>(f.bytes.size());
        found_.push_back(entry);
    }
    return find_next(found);
}

int MemFiles::find_next(host::FoundFile& found) {
    if (next_found_ >= found_.size()) return 1;
    found = found_[next_found_++];
    return 0;
}

void MemFiles::current_dir(char* out, std::size_t capacity) {
    if (capacity == 0) return;
    std::string text = "C:" + cwd_;
    // Leaves room for the NUL; a longer path is cut short.
    std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

void MemFiles::select_drive(int) {}

int MemFiles::change_dir(const char* path) {
    // A bare drive has no canonical form, so it is answered here and leaves the current directory
    // alone.
    if (std::strlen(path) == 2 && path[1] == ':') return host::dos_upper(path[0]) == 'C' ? 0 : -1;
    std::string p = canonical(path);
    if (p.empty() || !is_dir(p)) return -1;
    cwd_ = p;
    return 0;
}

int MemShell::run(const char* command_line) {
    // The line is recorded even when the interpreter is set not to start.
    lines.emplace_back(command_line);
    return starts ? 0 : -1;
}

}  // namespace tov::fuzz
