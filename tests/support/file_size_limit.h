// A limit on the size of the files that this process writes, while the
// object lives: a write past it fails with EFBIG, as on a full disk (the
// signal that the kernel sends for it is ignored meanwhile).
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace tov::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved_;
        limited.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        if (set_) setrlimit(RLIMIT_FSIZE, &saved_);
        if (old_handler_ != SIG_ERR) signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit holds.
    bool set() const { return set_; }

private:
    struct rlimit saved_ {};
    sighandler_t old_handler_ = SIG_ERR;
    bool set_ = false;
};

}  // namespace tov::test
