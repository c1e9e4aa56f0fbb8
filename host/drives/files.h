// DOS-style files and directories on Linux: the file services that the
// core uses, over drives (drive.h).
//
// These services keep the drive letters, each drive's current directory
// and the current drive; they take a caller's path apart and hold the files
// open on every drive in one table. What a name denotes, what a listing
// shows and how a file is stored is the drive's: a directory drive
// (directory_drive.h) or a disk image's (image_drive.h). C: is a directory
// drive whose root is "/" unless mapped elsewhere.
//
// Paths and names are CP866; they may use '\' or '/' and begin with a
// drive. A current directory never climbs above its drive's root ("..", at
// the root, stays there). Trailing blanks of a component are not part of it.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"
#include "host/drives/directory_drive.h"
#include "host/drives/drive.h"
#include "host/drives/file_steps.h"

namespace tov::host {

class LinuxFiles : public Files {
public:
    // Starts with one drive, C:, whose root is "/". The drives that
    // map_drive and map_image make change the disk through `steps` and say
    // their notes in `notes`, which must outlive these services.
    explicit LinuxFiles(FileSteps& steps = linux_file_steps(), NoteLog& notes = no_notes());
    ~LinuxFiles() override;
    LinuxFiles(const LinuxFiles&) = delete;
    LinuxFiles& operator=(const LinuxFiles&) = delete;

    // Maps drive letter `letter` (A..Z, either case) to the directory `dir`,
    // replacing an earlier mapping of that letter (the files still open on
    // it are dropped). False when `dir` is no directory.
    bool map_drive(char letter, const std::string& dir);
    // Maps drive letter `letter` to the TR-DOS disk image (.trd or .scl) at
    // the absolute path `image`, whose files are the drive's root; a missing
    // image is created empty. Returns "" or why the image cannot serve.
    std::string map_image(char letter, const std::string& image);
    // Puts `drive` behind drive letter `letter`, replacing an earlier mapping
    // (the files still open on it are dropped): for a drive that map_drive
    // and map_image do not make, such as one that wraps another. False, with
    // nothing mapped, when `letter` is no drive letter.
    bool mount(char letter, std::unique_ptr<Drive> drive);
    // What the directory drives of these services share; a directory drive
    // made for mount() follows them.
    DirectoryRules& directory_rules();
    // The steps and the note log that the drives made here are given.
    FileSteps& file_steps();
    NoteLog& notes();
    // Chooses the current drive and directory for a start in `dir`: the drive
    // whose root holds it (the deepest such root) with `dir` as its current
    // directory; the root of C: when no drive holds it.
    void start_in(const std::string& dir);
    // The Linux path of the current directory of the current drive.
    std::string linux_current_dir() const;
    // Whether close() of a file written on a directory drive waits for the
    // disk (see DirectoryRules::sync_on_close).
    void set_sync_on_close(bool on);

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
    // A drive that keeps received files whole (a disk image) stores the
    // image under the name it gives it; a directory stores by name.
    bool store_received_through(Files& through, const ReceivedFile& file, StoreLog& log) override;
    int last_error() const override;
    void report_failure(const char* action, const char* name, int error) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tov::host
