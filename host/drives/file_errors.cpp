#include "host/drives/file_errors.h"

#include <cstring>

#include "host/text/cp866_string.h"
#include "host/process/end.h"

namespace tov::host {

std::string full_dos_path(const char* current_dir, const char* name) {
    if (name[0] != 0 && name[1] == ':') return name;
    std::string dir = current_dir;
    if (name[0] == '\\' || name[0] == '/') return dir.substr(0, 2) + name;
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    return dir + name;
}

std::string file_failure_line(const char* action, const std::string& dos_path, int error) {
    return std::string("tov: cannot ") + action + " " + to_utf8(dos_path) + ": " + std::strerror(error) + "\n";
}

void write_file_failure(const char* action, const char* dir, const char* name, int error) {
    if (error == 0) return;
    write_stderr(file_failure_line(action, full_dos_path(dir, name), error));
}

}  // namespace tov::host
