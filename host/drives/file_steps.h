// The steps by which the drives change the disk: writing a file's data,
// bringing it to the disk, giving a file its name, syncing a directory and
// removing a hidden file. A drive makes each of them through the FileSteps
// it was made with; linux_file_steps() simply performs them. Another
// implementation can stand in front of them (to make one fail as the
// system would, or to act at that very moment) without the drives knowing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tov::host {

enum class FileStep : std::uint8_t {
    write,           // the file's data written
    sync,            // the file's data to the disk (fdatasync or fsync)
    rename,          // a file takes its final name (renameat2 RENAME_NOREPLACE, or renameat)
    link,            // the same where renaming cannot refuse to replace: a second name (linkat)
    sync_directory,  // the directory entry to the disk (fsync of the directory)
    remove_temp,     // a hidden file that is not to stay is removed
};
inline constexpr std::size_t FILE_STEP_KINDS = 6;

const char* file_step_name(FileStep step);

// How a sync step brings a file to the disk.
enum class Flush : std::uint8_t {
    skipped,  // not at all: the drive's rules do not wait for the disk
    data,     // the data and what reading them needs (fdatasync)
    all,      // the data and every attribute (fsync)
};

// Each step gets the Linux path it concerns (the final name for rename and
// link, the file's own otherwise), for the implementations that watch them.
// Except for write, each gives 0 or the errno value it failed with.
class FileSteps {
public:
    virtual ~FileSteps() = default;
    // One write of `count` bytes at the position of `fd`, as write(2) gives
    // it: the count written, or -1 with errno.
    virtual ssize_t write(int fd, const std::uint8_t* data, std::size_t count, const std::string& path) = 0;
    // All `count` bytes at `offset` of `fd` (a write step too).
    virtual int write_at(int fd, const std::uint8_t* data, std::size_t count, std::size_t offset,
                         const std::string& path) = 0;
    virtual int sync(int fd, Flush flush, const std::string& path) = 0;
    // Gives `from` the name `to` in the directory `directory_fd`; with
    // `replace` over a file of that name, else never (EEXIST when taken).
    virtual int rename(int directory_fd, const char* from, const char* to, bool replace, const std::string& path) = 0;
    virtual int link(int directory_fd, const char* from, const char* to, const std::string& path) = 0;
    // Brings the directory `directory_fd` to the disk; nothing with Flush::skipped.
    virtual int sync_directory(int directory_fd, Flush flush, const std::string& path) = 0;
    // Removes the file `name` from the directory `directory_fd`.
    virtual int remove_temp(int directory_fd, const char* name, const std::string& path) = 0;
};

// The steps as Linux makes them; what a drive is made with unless told otherwise.
FileSteps& linux_file_steps();

}  // namespace tov::host
