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

#include "host/host.h"
#include "host/drives/file_steps.h"

namespace tov::host {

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

// The rest makes system calls.

// Whether `name` in the directory `directory_fd` still denotes the file open as `fd`.
bool names_file(int directory_fd, const std::string& name, int fd);

// Creates and locks a new hidden file in the directory `directory_fd` for
// `final_name`. The file descriptor (write only), or -1; `temp` gets its name.
int create_temp(int directory_fd, const std::string& final_name, std::string& temp);

// Gives the hidden file `temp` the name `final_name` in the directory
// `directory_fd` without replacing anything: 0, or the errno of the failure
// (EEXIST when the name is taken). `taken` is asked at the last moment
// whether the name is taken in another spelling (another letter case), which
// the system's own refusal does not see. The renaming (or linking) is a step
// made through `steps`, on `final_path`.
int publish(int directory_fd, const std::string& temp, const std::string& final_name, const std::string& final_path,
            const std::function<bool()>& taken, FileSteps& steps);

// Removes the hidden files of runs that are no more from the directory (only
// those that were to become `only_for`, when it is given); the names removed
// are added to `removed`. A hidden file that a living process holds locked
// stays.
void clean_leftovers(int directory_fd, std::vector<std::string>& removed, std::string_view only_for = {});

// One line in `notes` for each hidden file that `clean_leftovers` removed,
// and the line end behind them, so that the line of the file being received
// goes on below the notes. Nothing when none was removed.
void note_removed_leftovers(const std::vector<std::string>& removed, NoteLog& notes);

}  // namespace tov::host
