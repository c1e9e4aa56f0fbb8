// DOS-style files and directories on a Linux file system.
//
// Drives are directories: C: is "/" unless mapped elsewhere, and each drive
// keeps its own current directory, which never climbs above its root. Paths
// and names are CP866 here and UTF-8 on disk; they may use '\' or '/', begin
// with a drive, and name any component in any letter case (an exact match
// wins, then the first twin in sorted order). Trailing blanks of a component
// are not part of it.
//
// The drives confine these services: a symbolic link counts as what it leads
// to only when that lies inside the root of a directory drive; any other link
// is an entry of no kind, never listed, entered, opened or deleted, whose
// name only counts as taken. A directory whose Linux path leaves no room for
// a slash and a name of NAME_MAX bytes under PATH_MAX counts as missing.
//
// A directory search lists regular files (also through a symbolic link),
// never directories, other kinds or names that begin with a dot, in the
// order of their real names' bytes. A file whose CP866 name is an 8.3 name
// is listed under it, unless a file earlier in that order has the same name
// in another letter case (UPPER.txt beside upper.TXT); any other under a
// short name made as DOS makes them (LONGFI~1.TXT, UPPER~1.TXT), numbered in
// that same order with the lowest number no other name of the directory
// uses, so it stays the same while the directory does. A short name works
// wherever a name does, directories included. The short names that a search
// gave the files of its directory stay with those files until the next
// search, so that deleting one of them moves none of the others.
//
// A created file is written under a hidden name and takes its own name when
// it is closed, and only if every write went through, its data is on disk
// and the name is still free (see staged_files.h); else close() gives -1 and
// nothing is left under the name. Until then its name counts as taken for
// exists() and create_new(), and remove() of the name drops the file. The
// first file created in a directory removes the hidden files that earlier
// runs left unfinished there, with a log line for each.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"
#include "host/drives/staged_files.h"

namespace tov::host {

class LinuxFiles : public Files {
public:
    // Starts with one drive, C:, whose root is "/".
    LinuxFiles();
    ~LinuxFiles() override;
    LinuxFiles(const LinuxFiles&) = delete;
    LinuxFiles& operator=(const LinuxFiles&) = delete;

    // Maps drive letter `letter` (A..Z, either case) to the directory `dir`,
    // replacing an earlier mapping of that letter. False when `dir` is no directory.
    bool map_drive(char letter, const std::string& dir);
    // Maps drive letter `letter` to the TR-DOS disk image (.trd or .scl) at
    // the absolute path `image`, whose files are the drive's root; a missing
    // image is created empty. Returns "" or why the image cannot serve.
    std::string map_image(char letter, const std::string& image);
    // Chooses the current drive and directory for a start in `dir`: the drive
    // whose root holds it (the deepest such root) with `dir` as its current
    // directory; the root of C: when no drive holds it.
    void start_in(const std::string& dir);
    // The Linux path of the current directory of the current drive.
    std::string linux_current_dir() const;
    // Whether close() of a written file waits until its data and its
    // directory entry are on disk (on from the start). That costs about a
    // millisecond or more per file; runs that create thousands of files in
    // a scratch directory may switch it off.
    void set_sync_on_close(bool on);
    // A test's hook, asked before each step of storing a written file (null for none).
    void set_step_hook(FileStepHook* hook);

    int open_read(const char* name) override;
    int create_new(const char* name) override;
    std::int32_t length(int handle) override;
    std::int32_t read(int handle, std::uint8_t* buffer, std::uint32_t count) override;
    std::int32_t write(int handle, const std::uint8_t* buffer, std::uint32_t count) override;
    int close(int handle) override;
    int remove(const char* name) override;
    bool exists(const char* name) override;
    int find_first(const char* mask, FoundFile& found) override;
    int find_next(FoundFile& found) override;
    void current_dir(char* out, std::size_t capacity) override;
    void select_drive(int number) override;
    int change_dir(const char* path) override;
    bool keeps_header(const std::uint8_t* header, char* name) override;
    int last_error() const override;
    void report_failure(const char* action, const char* name, int error) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tov::host
