/*
 * Performs each disk step with system calls on open descriptors, ignoring the path argument.
 * Outcomes become 0 or an errno value, except that write passes on the raw count. The one shared
 * object has no state of its own.
 */
#include "host/drives/file_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "host/base/eintr.h"
#include "host/drives/descriptor.h"

namespace tov::host {
namespace {

int result_of(int status) { return status == 0 ? 0 : errno; }

class LinuxFileSteps final : public FileSteps {
public:
    ssize_t write(int fd, const std::uint8_t* data, std::size_t count, const std::string&) override {
        return retry_interrupted([&] { return ::write(fd, data, count); });
    }
    int write_at(int fd, const std::uint8_t* data, std::size_t count, std::size_t offset, const std::string&) override {
        // Cleared first, so that an errno left by an earlier call is not reported as this write's
        // reason.
        errno = 0;
        if (pwrite_all(fd, data, count, offset)) return 0;
        return errno != 0 ? errno : EIO;  // a write that moved nothing and said nothing
    }
    int sync(int fd, Flush flush, const std::string&) override {
        if (flush == Flush::skipped) return 0;
        return result_of(flush == Flush::data ? ::fdatasync(fd) : ::fsync(fd));
    }
    int rename(int directory_fd, const char* from, const char* to, bool replace, const std::string&) override {
        if (replace) return result_of(::renameat(directory_fd, from, directory_fd, to));
        // The kernel checks the name and renames in one step, so a file that appears meanwhile
        // gives EEXIST and is not overwritten.
        return result_of(::renameat2(directory_fd, from, directory_fd, to, RENAME_NOREPLACE));
    }
    int link(int directory_fd, const char* from, const char* to, const std::string&) override {
        // Fails with EEXIST when `to` is taken; on success `from` remains as a second name until
        // it is removed.
        return result_of(::linkat(directory_fd, from, directory_fd, to, 0));
    }
    int sync_directory(int directory_fd, Flush flush, const std::string&) override {
        return flush == Flush::skipped ? 0 : result_of(::fsync(directory_fd));
    }
    int remove_temp(int directory_fd, const char* name, const std::string&) override {
        return result_of(::unlinkat(directory_fd, name, 0));
    }
};

}  // namespace

const char* file_step_name(FileStep step) {
    // Indexed by the enum's value, so the order must match FileStep: link is 3 and gives NAMES[3].
    static constexpr std::array<const char*, FILE_STEP_KINDS> NAMES = {
        "write", "sync", "rename", "link", "sync_directory", "remove_temp",
    };
    auto index = static_cast<std::size_t>(step);
    return index < NAMES.size() ? NAMES[index] : "?";
}

FileSteps& linux_file_steps() {
    static LinuxFileSteps steps;
    return steps;
}

}  // namespace tov::host
