// Preloaded into tov by the kill tests (LD_PRELOAD): kills the process with
// SIGKILL just before the Nth call of one of the calls by which a file is
// stored, named by the environment as TOV_TEST_KILL_AT=CALL:N, CALL being
// write (write or pwrite to a regular file), fdatasync, renameat2, renameat,
// unlinkat or fsync (of a file or a directory: both count as fsync). tov runs on one
// thread, so the Nth call is the same in every run: the kill is deterministic.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

char chosen[32];
long chosen_nth = -1;  // -1: not yet read; 0: no kill
long seen = 0;

void count(const char* call) {
    if (chosen_nth < 0) {
        chosen_nth = 0;
        const char* kill_point = std::getenv("TOV_TEST_KILL_AT");
        const char* colon = kill_point != nullptr ? std::strchr(kill_point, ':') : nullptr;
        if (colon != nullptr && static_cast<std::size_t>(colon - kill_point) < sizeof chosen) {
            std::memcpy(chosen, kill_point, static_cast<std::size_t>(colon - kill_point));
            chosen_nth = std::strtol(colon + 1, nullptr, 10);
        }
    }
    if (chosen_nth > 0 && std::strcmp(chosen, call) == 0 && ++seen == chosen_nth) ::raise(SIGKILL);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) ::count("write");
    return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) ::count("write");
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) ::count("write");
    return real(fd, buffer, count, offset);
}

int unlinkat(int dir, const char* name, int flags) {
    static auto real = next<int (*)(int, const char*, int)>("unlinkat");
    ::count("unlinkat");
    return real(dir, name, flags);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    ::count("fdatasync");
    return real(fd);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    ::count("fsync");
    return real(fd);
}

int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    ::count("renameat2");
    return real(old_dir, old_name, new_dir, new_name, flags);
}

int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    ::count("renameat");
    return real(old_dir, old_name, new_dir, new_name);
}

}  // extern "C"
