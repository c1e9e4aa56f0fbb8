/*
 * Turns a failed file call into one line: the name is completed to a full DOS path, and either the
 * errno text or the given words become the reason.
 */
#include "host/drives/file_errors.h"

#include <cstring>

#include "host/pure/cp866_string.h"
#include "host/base/end.h"

namespace tov::host {

std::string full_dos_path(const char* current_dir, const char* name) {
    if (name[0] != 0 && name[1] == ':') return name;
    std::string dir = current_dir;
    // The first two characters are the drive, so C:\GAMES and \A.TXT give C:\A.TXT.
    if (name[0] == '\\' || name[0] == '/') return dir.substr(0, 2) + name;
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    return dir + name;
}

std::string file_failure_line(const char* action, const std::string& dos_path, int error) {
    return file_failure_line(action, dos_path, std::string(std::strerror(error)));
}

std::string file_failure_line(const char* action, const std::string& dos_path, const std::string& reason) {
    return std::string("tov: cannot ") + action + " " + to_utf8(dos_path) + ": " + reason + "\n";
}

void write_file_failure(const char* action, const char* dir, const char* name, int error, const std::string& reason) {
    if (error == 0) return;
    const std::string path = full_dos_path(dir, name);
    write_stderr(reason.empty() ? file_failure_line(action, path, error) : file_failure_line(action, path, reason));
}

}  // namespace tov::host
