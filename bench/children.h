// The benchmarks' child processes: the built tov and tov-peer started with
// their output thrown away or kept, pinned to CPUs when asked, and their CPU
// time read from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tov::bench {

// Starts `program` with `args` in `dir`; standard input from /dev/null,
// standard output and error into `out_fd` (or /dev/null when -1). `cpus`,
// when not empty, is a list for taskset (-c): the child runs only there.
// -1 when it could not be started.
pid_t start_child(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                  int out_fd = -1, const std::string& cpus = "");
// Ends a child with SIGTERM and reaps it.
void finish_child(pid_t pid);
// Waits for a child to end; true when it exited with status 0.
bool wait_child(pid_t pid);
// Nanoseconds that process `pid` has run on a CPU, or -1.
double process_cpu_ns(pid_t pid);
// Waits up to 2 s for `path` to exist (a peer's socket).
void await_path(const std::string& path);

}  // namespace tov::bench
