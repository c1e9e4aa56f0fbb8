#include "host/drives/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

namespace tov::host {
namespace {

// Links followed on one path, as the kernel allows.
constexpr int LINK_LIMIT = 40;
// Times the kernel is asked again when it saw a rename race on the way.
constexpr int RACE_RETRIES = 8;

// False once the kernel has said that it has no openat2.
bool kernel_has_openat2 = true;

// Puts the components of `path` before those of `todo`.
void push_front(std::deque<std::string>& todo, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// Whether nothing but "." is left to walk.
bool only_dots(const std::deque<std::string>& todo) {
    for (const std::string& part : todo) {
        if (part != ".") return false;
    }
    return true;
}

int kernel_open(int root_fd, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = path.empty() ? "." : path.c_str();
    for (int tries = 0;; ++tries) {
        long fd = ::syscall(SYS_openat2, root_fd, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if ((errno != EAGAIN && errno != EINTR) || tries == RACE_RETRIES) return -1;
    }
}

// The directories walked so far, the root first (which is the caller's).
class Walked {
public:
    explicit Walked(int root_fd) : fds_{root_fd} {}
    ~Walked() {
        for (std::size_t i = 1; i < fds_.size(); ++i) ::close(fds_[i]);
    }
    Walked(const Walked&) = delete;
    Walked& operator=(const Walked&) = delete;

    int top() const { return fds_.back(); }
    void push(int fd) { fds_.push_back(fd); }
    // Back to the directory above; false at the root.
    bool pop() {
        if (fds_.size() == 1) return false;
        ::close(fds_.back());
        fds_.pop_back();
        return true;
    }

private:
    std::vector<int> fds_;
};

int fail_with(int error) {
    errno = error;
    return -1;
}

// The walk: each component is looked at from the directory open before it
// without following it; a link is read and its target walked from there.
int walk_open(int root_fd, const std::string& path, int flags) {
    if (!path.empty() && path.front() == '/') return fail_with(EXDEV);
    Walked walked(root_fd);
    std::deque<std::string> todo;
    push_front(todo, path);
    const bool follow_last = (flags & O_NOFOLLOW) == 0;
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!walked.pop()) return fail_with(EXDEV);
            continue;
        }
        const bool last = only_dots(todo);
        if (last && !follow_last) return ::openat(walked.top(), part.c_str(), flags | O_CLOEXEC);
        int probe = ::openat(walked.top(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (probe < 0) return -1;
        struct stat status {};
        if (::fstat(probe, &status) != 0) return ::close(probe), -1;
        if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = ::readlinkat(probe, "", target, sizeof target);
            ::close(probe);
            if (n < 0) return -1;
            if (n == sizeof target || ++links > LINK_LIMIT) return fail_with(ELOOP);
            if (target[0] == '/') return fail_with(EXDEV);
            push_front(todo, std::string_view(target, static_cast<std::size_t>(n)));
            continue;
        }
        if (last) {
            ::close(probe);
            int fd = ::openat(walked.top(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
            // Made a link since it was looked at: walked again as one.
            if (fd < 0 && errno == ELOOP && ++links <= LINK_LIMIT) {
                todo.push_front(std::move(part));
                continue;
            }
            return fd;
        }
        if (!S_ISDIR(status.st_mode)) return ::close(probe), fail_with(ENOTDIR);
        walked.push(probe);
    }
    return ::openat(walked.top(), ".", flags | O_CLOEXEC);
}

}  // namespace

int open_beneath(int root_fd, const std::string& path, int flags, Beneath way) {
    if ((flags & O_CREAT) != 0) return fail_with(EINVAL);
    if (way == Beneath::kernel && kernel_has_openat2) {
        int fd = kernel_open(root_fd, path, flags);
        // A system call filter may refuse openat2 with EPERM, which an open
        // gives for no reason of the path's that the walk would not meet too.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
        if (errno == ENOSYS) kernel_has_openat2 = false;
    }
    return walk_open(root_fd, path, flags);
}

}  // namespace tov::host
