#include "support/stuck_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tov::test {

namespace {
// Two pages: a line written to it, and another that runs on in the same
// page, find room (poll counts whole pages), with little filler.
constexpr int PIPE_SIZE = 8192;

void must(bool done) {
    if (!done) std::abort();
}
}  // namespace

StuckPipe::StuckPipe(bool blocking) {
    int ends[2];
    must(::pipe2(ends, O_CLOEXEC) == 0);
    read_ = ends[0];
    write_ = ends[1];
    ::fcntl(read_, F_SETPIPE_SZ, PIPE_SIZE);
    must(::fcntl(read_, F_SETFL, O_NONBLOCK) == 0);
    if (!blocking) must(::fcntl(write_, F_SETFL, O_NONBLOCK) == 0);
    fill();
}

StuckPipe::StuckPipe(const std::string& path) : path_(path) {
    read_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    must(read_ >= 0);
    ::fcntl(read_, F_SETPIPE_SZ, PIPE_SIZE);
    fill();
}

StuckPipe::~StuckPipe() {
    if (write_ >= 0) ::close(write_);
    ::close(read_);
}

void StuckPipe::fill() {
    const int fd = write_ >= 0 ? write_ : ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    must(fd >= 0);
    // Non-blocking while it fills: the filling stops where the pipe is full.
    const int flags = ::fcntl(fd, F_GETFL);
    must(flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
    const std::string page(PIPE_SIZE, 'f');
    for (std::size_t size : {std::size_t{PIPE_SIZE}, std::size_t{1}})
        for (ssize_t n; (n = ::write(fd, page.data(), size)) > 0;) filler_ += static_cast<std::size_t>(n);
    if (fd == write_)
        must(::fcntl(fd, F_SETFL, flags) == 0);
    else
        ::close(fd);
}

std::string StuckPipe::take() {
    std::string text;
    char buffer[PIPE_SIZE];
    for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    const std::size_t filler = filler_ < text.size() ? filler_ : text.size();
    filler_ -= filler;
    return text.substr(filler);
}

}  // namespace tov::test
