/*
 * Spawns child processes and collects their end. A pid from start_child goes either to wait_child,
 * which lets the child finish, or to finish_child, which stops it; both reap the child, so a pid
 * gets just one of the two calls. A failed start gives -1, which wait_child reports as false and
 * finish_child ignores.
 */
#include "bench/children.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace tov::bench {

pid_t start_child(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                  int out_fd, const std::string& cpus) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> words;
    // taskset sets the CPU list and then executes the program in its own place, so the pid
    // returned is the program's.
    if (!cpus.empty()) words = {"taskset", "-c", cpus};
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here until the spawn.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void finish_child(pid_t pid) {
    // kill would take 0 or -1 as a whole set of processes, not one child.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

bool wait_child(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double process_cpu_ns(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    if (f == nullptr) return -1;
    unsigned long long ns = 0;
    int got = std::fscanf(f, "%llu", &ns);
    std::fclose(f);
    return got == 1 ? static_cast<double>(ns) : -1;
}

void await_path(const std::string& path) {
    // After the last look it returns even if the path is still missing.
    for (int look = 0; look < 2000 && ::access(path.c_str(), F_OK) != 0; ++look) ::usleep(1000);
}

}  // namespace tov::bench
