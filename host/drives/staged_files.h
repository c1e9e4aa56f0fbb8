// Files that appear whole or not at all. A new file is written under a
// hidden name beside its final one, synced, and only then given its final
// name by a call that never replaces an existing file; the directory is
// synced after that. A process that dies at any moment thus leaves either
// the whole file under its name or a hidden file, never a part of one under
// a name that looks finished.
//
// The hidden name begins with a dot (directory listings never show it),
// names tov and the final name, and is unique to the process:
// ".tov-GAME____.$C.4711-0.part". While it is being written the file is
// locked (flock), so a later run tells a file left by a run that is no more
// from one that another tov is still writing, and removes only the former.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tov::host {

// The steps by which a written file is stored, for tests that make one of
// them fail as the system would, or act at that very moment.
enum class FileStep : std::uint8_t {
    write,           // one write system call of the file's data
    sync,            // the file's data to the disk (fdatasync)
    rename,          // the hidden file takes its final name (renameat2, RENAME_NOREPLACE)
    link,            // the same where renaming cannot refuse to replace: a second name (linkat)
    sync_directory,  // the directory entry to the disk (fsync of the directory)
    remove_temp,     // the hidden file of a file that is not stored is removed
};
inline constexpr std::size_t FILE_STEP_KINDS = 6;

const char* file_step_name(FileStep step);

class FileStepHook {
public:
    virtual ~FileStepHook() = default;
    // Called before each step with the Linux path it concerns (the final
    // name for rename and link, the file's hidden name otherwise). 0 lets the
    // step run; an errno value makes it fail with that error instead.
    virtual int before(FileStep step, const std::string& path) = 0;
};

// What `hook` says before `step` on `path`: 0 to let it run (also when
// there is no hook), or the errno value it is to fail with.
inline int before_step(FileStepHook* hook, FileStep step, const std::string& path) {
    return hook != nullptr ? hook->before(step, path) : 0;
}

// What a drive that stores through these steps carries for a test: the
// hook asked before each of them (null for none). It is no part of the
// drive interface; the Linux file services hand a test's hook to each of
// their drives that has this part.
class StepHooked {
public:
    void set_step_hook(FileStepHook* hook) { hook_ = hook; }

protected:
    FileStepHook* hook_ = nullptr;
};

inline constexpr std::string_view TEMP_PREFIX = ".tov-";
inline constexpr std::string_view TEMP_SUFFIX = ".part";

// The hidden name under which `final_name` (as on disk) is written by process
// `pid`, the `serial`th such name of that process; a final name too long for
// that is cut to fit.
std::string temp_name(std::string_view final_name, std::uint64_t pid, std::uint32_t serial);
// Whether `name` has the form of such a hidden name.
bool is_temp_name(std::string_view name);
// The final name that a hidden name stands for; empty when it is none.
std::string final_name_of(std::string_view temp);

// The rest makes system calls; `hook` may be null.

// Whether `name` in the directory `directory_fd` still denotes the file open as `fd`.
bool names_file(int directory_fd, const std::string& name, int fd);

// Creates and locks a new hidden file in the directory `directory_fd` for
// `final_name`. The file descriptor (write only), or -1; `temp` gets its name.
int create_temp(int directory_fd, const std::string& final_name, std::string& temp);

// Gives the hidden file `temp` the name `final_name` in the directory
// `directory_fd` without replacing anything: 0, or the errno of the failure
// (EEXIST when the name is taken). `taken` is asked at the last moment
// whether the name is taken in another spelling (another letter case), which
// the system's own refusal does not see; `final_path` is for the hook.
int publish(int directory_fd, const std::string& temp, const std::string& final_name, const std::string& final_path,
            const std::function<bool()>& taken, FileStepHook* hook);

// Removes the hidden files of runs that are no more from the directory (only
// those that were to become `only_for`, when it is given); the names removed
// are added to `removed`. A hidden file that a living process holds locked
// stays.
void clean_leftovers(int directory_fd, std::vector<std::string>& removed, std::string_view only_for = {});

// One log line for each hidden file that `clean_leftovers` removed, and the
// line end behind them, so that the line of the file being received goes on
// below the notes. Nothing when none was removed.
void note_removed_leftovers(const std::vector<std::string>& removed);

}  // namespace tov::host
