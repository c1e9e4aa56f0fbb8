/*
 * Puts a check in front of every file step. Each method passes its kind of step and the path to
 * refused(); a nonzero result is an error number that ends the call before real_ is reached, so a
 * refused step changes nothing on disk. On zero the arguments go to real_ unchanged and its result
 * comes back as it is.
 */
#include "sim/doubles/checked_steps.h"

#include <cerrno>

namespace tov::sim {

using host::FileStep;

ssize_t CheckedSteps::write(int fd, const std::uint8_t* data, std::size_t count, const std::string& path) {
    // Failure is reported as by POSIX write: -1 with the reason in errno, because a positive
    // return would read as a count of bytes written. The other methods return the error number
    // itself.
    if (int error = refused(FileStep::write, path); error != 0) {
        errno = error;
        return -1;
    }
    return real_.write(fd, data, count, path);
}

int CheckedSteps::write_at(int fd, const std::uint8_t* data, std::size_t count, std::size_t offset,
                           const std::string& path) {
    // Asks with the same kind as write(), so a refusal of FileStep::write covers both.
    if (int error = refused(FileStep::write, path); error != 0) return error;
    return real_.write_at(fd, data, count, offset, path);
}

int CheckedSteps::sync(int fd, host::Flush flush, const std::string& path) {
    if (int error = refused(FileStep::sync, path); error != 0) return error;
    return real_.sync(fd, flush, path);
}

int CheckedSteps::rename(int directory_fd, const char* from, const char* to, bool replace, const std::string& path) {
    if (int error = refused(FileStep::rename, path); error != 0) return error;
    return real_.rename(directory_fd, from, to, replace, path);
}

int CheckedSteps::link(int directory_fd, const char* from, const char* to, const std::string& path) {
    if (int error = refused(FileStep::link, path); error != 0) return error;
    return real_.link(directory_fd, from, to, path);
}

int CheckedSteps::sync_directory(int directory_fd, host::Flush flush, const std::string& path) {
    if (int error = refused(FileStep::sync_directory, path); error != 0) return error;
    return real_.sync_directory(directory_fd, flush, path);
}

int CheckedSteps::remove_temp(int directory_fd, const char* name, const std::string& path) {
    if (int error = refused(FileStep::remove_temp, path); error != 0) return error;
    return real_.remove_temp(directory_fd, name, path);
}

}  // namespace tov::sim
