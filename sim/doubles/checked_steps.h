// The steps by which the drives change the disk (host/drives/file_steps.h),
// each first put to a check that may make it fail with an errno value (as
// the system would) or act at that very moment; a step the check lets pass
// is made by the real steps. Without a check every step passes.
//
// A test makes its file services with these steps, then chooses or changes
// the check while they run:
//     sim::CheckedSteps steps;
//     host::LinuxFiles files(steps);
//     steps.set_check(&full_disk);
#pragma once

#include <string>

#include "host/drives/file_steps.h"

namespace tov::sim {

class StepCheck {
public:
    virtual ~StepCheck() = default;
    // Called before each step with the Linux path it concerns (the final
    // name for rename and link, the file's own otherwise). 0 lets the step
    // run; an errno value makes it fail with that error instead.
    virtual int before(host::FileStep step, const std::string& path) = 0;
};

class CheckedSteps final : public host::FileSteps {
public:
    explicit CheckedSteps(host::FileSteps& real = host::linux_file_steps()) : real_(real) {}

    // The check asked from now on; null for none.
    void set_check(StepCheck* check) { check_ = check; }

    ssize_t write(int fd, const std::uint8_t* data, std::size_t count, const std::string& path) override;
    int write_at(int fd, const std::uint8_t* data, std::size_t count, std::size_t offset,
                 const std::string& path) override;
    int sync(int fd, host::Flush flush, const std::string& path) override;
    int rename(int directory_fd, const char* from, const char* to, bool replace, const std::string& path) override;
    int link(int directory_fd, const char* from, const char* to, const std::string& path) override;
    int sync_directory(int directory_fd, host::Flush flush, const std::string& path) override;
    int remove_temp(int directory_fd, const char* name, const std::string& path) override;

private:
    int refused(host::FileStep step, const std::string& path) const {
        return check_ != nullptr ? check_->before(step, path) : 0;
    }

    host::FileSteps& real_;
    StepCheck* check_ = nullptr;
};

}  // namespace tov::sim
