// The virtual cable on a busy machine: whole sessions of the built tov and
// tov-peer (a file sent to tov and the session ended) pinned with taskset to
// the same two CPUs, alone, two at once, and one beside a process that keeps
// a CPU busy.
#pragma once

#include <string>

namespace tov::bench {

struct Contention {
    double alone_s = -1;
    double together_s[2] = {-1, -1};  // each of two sessions run at once
    double beside_busy_s = -1;
    bool ok = false;  // every session ended with both programs content
};

// The last two CPUs this process may run on, as a list for taskset ("6,7"),
// or "" when it may run on fewer than two.
std::string two_cpus();

// `port_prefix`: "unix2:" or "shm:"; `bytes`: the size of the file sent.
Contention contention(const std::string& port_prefix, const std::string& dir, const std::string& cpus,
                      std::size_t bytes);

}  // namespace tov::bench
