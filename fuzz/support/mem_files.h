// File services in memory, for fuzzing: one drive C: with a small tree of
// directories, DOS-style names compared without regard to letter case, a
// fault chosen by the input, and checks of how the core uses the services.
//
// A misuse (a handle that is not open, a write to a file opened for
// reading, deleting a file open for reading, a handle left open at the end)
// aborts with a message, which the fuzzer reports as a crash.
//
// As the Linux file services do, a created file that is not stored whole (a
// write or its close failed) leaves nothing under its name once it is
// closed, and deleting it while it is being written drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fuzz/support/input.h"
#include "host/host.h"
#include "sim/doubles/nth_call.h"

namespace tov::fuzz {

// Stops the run with a message: an invariant of the core does not hold.
[[noreturn]] void violation(const char* what, const std::string& detail = "");
// Called by violation() before it aborts, when set: shows what the run did.
extern void (*before_violation)();

struct MemFile {
    std::string path;  // canonical: "\DIR\NAME.EXT", upper case
    std::vector<std::uint8_t> bytes;
    bool made_in_run = false;  // created by the core, not placed by the harness
    bool removed = false;
    bool failed = false;       // a write or close of it failed
    int opens = 0;             // handles open on it
    bool closed_ok = false;    // made, written and closed without a failure
};

// Which call fails: none, or the nth call of one kind, once or from then on.
struct FilesFault {
    enum class Kind : std::uint8_t { none, open_read, create_new, length, read, write, close, exists, room };
    Kind kind = Kind::none;
    sim::NthCall at;
    std::uint64_t room = 0;  // for Kind::room: bytes the disk takes in all

    // Two input bytes: kind and persistence, then the count (or the room in 256-byte units).
    static FilesFault read(Input& in);
};

class MemFiles : public host::Files {
public:
    MemFiles();

    // Places a file (and the directories it needs are expected to exist).
    // False when the path names no place a file can be.
    bool put(const char* path, std::vector<std::uint8_t> bytes);
    void add_dir(const char* path);
    void set_fault(const FilesFault& fault) { fault_ = fault; }

    // The files, by canonical path; all ever made, removed ones included.
    const std::vector<MemFile>& all() const { return files_; }
    // The live file at `path` (any case), or nullptr.
    const MemFile* find(const char* path) const;
    // The canonical form of `path`, or "" when it names no place.
    std::string canonical(const char* path) const;
    // Called before a file is deleted, and when the core has made one.
    std::function<void(const MemFile&)> on_remove;
    std::function<void(const MemFile&)> on_create;
    // Ends the run: no handle may be left open.
    void check_closed() const;

    int open_read(const char* name) override;
    int create_new(const char* name) override;
    std::int32_t length(int handle) override;
    std::int32_t read(int handle, std::uint8_t* buffer, std::uint32_t count) override;
    std::int32_t write(int handle, const std::uint8_t* buffer, std::uint32_t count) override;
    int close(int handle) override;
    int remove(const char* name) override;
    bool exists(const char* name) override;
    int find_first(const char* mask, host::FoundFile& found) override;
    int find_next(host::FoundFile& found) override;
    void current_dir(char* out, std::size_t capacity) override;
    void select_drive(int number) override;
    int change_dir(const char* path) override;

private:
    struct Handle {
        int file;
        bool writing;
        bool open;
        std::size_t position;
    };

    bool fails(FilesFault::Kind kind);
    Handle& handle_of(int handle, const char* call);
    int live(const std::string& path) const;  // index of the live file, or -1
    bool is_dir(const std::string& path) const;
    static std::string parent_of(const std::string& path);

    std::vector<MemFile> files_;
    std::map<std::string, int> live_;  // canonical path -> index of the live file
    std::vector<std::string> dirs_;
    std::vector<Handle> handles_;
    std::string cwd_ = "\\";
    FilesFault fault_;
    std::map<FilesFault::Kind, std::uint32_t> calls_;
    bool fault_hit_ = false;
    std::uint64_t written_ = 0;

    // The directory search under way.
    std::vector<host::FoundFile> found_;
    std::size_t next_found_ = 0;
};

// A command interpreter that only records what it is given.
class MemShell : public host::Shell {
public:
    int run(const char* command_line) override;
    std::vector<std::string> lines;
    bool starts = true;
};

}  // namespace tov::fuzz
