/*
 * Times whole tov and tov-peer sessions under three loads, all on one CPU list. Each session
 * passes through listen, connect and await_end in that order: tov is started only after the wait
 * for the peer's socket path, and the time runs from just before tov's start until the peer has
 * been reaped. A Session carries the pids, the start time and the outcome between these steps.
 */
#include "bench/cable_contention.h"

#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "bench/children.h"

namespace tov::bench {

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Session {
    std::string dir;
    pid_t peer = -1;
    pid_t tov = -1;
    double begun = 0;
    double seconds = -1;
    bool ok = false;
};

// tov-peer listening in `dir`, with the file to send laid out there.
Session listen(const std::string& dir, const std::string& cpus, std::size_t bytes) {
    Session s;
    s.dir = dir;
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/pc").c_str(), 0755);
    ::mkdir((dir + "/got").c_str(), 0755);
    // The temporary stream closes at the end of this statement, so the file is flushed before the
    // peer starts.
    std::ofstream(dir + "/load.bin", std::ios::binary) << std::string(bytes, '\x5A');
    s.peer = start_child(TOV_PEER_BINARY,
                         {"--listen=" + dir + "/cable", "--out=" + dir + "/got", "--timeout=600",
                          "send:" + dir + "/load.bin", "quit"},
                         dir, -1, cpus);
    await_path(dir + "/cable");
    return s;
}

void connect(Session& s, const std::string& port_prefix, const std::string& cpus) {
    s.begun = now_s();
    s.tov = start_child(TOV_BINARY, {"--port=" + port_prefix + s.dir + "/cable"}, s.dir + "/pc", -1, cpus);
}

void await_end(Session& s) {
    const bool peer_ok = wait_child(s.peer);
    s.seconds = now_s() - s.begun;
    // wait_child stands first in the condition so that tov is reaped even when the peer failed.
    s.ok = wait_child(s.tov) && peer_ok;
}

}  // namespace

std::string two_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    if (cpus.size() < 2) return "";
    // Allowed CPUs 0, 2 and 5 give "2,5".
    return std::to_string(cpus[cpus.size() - 2]) + "," + std::to_string(cpus.back());
}

Contention contention(const std::string& port_prefix, const std::string& dir, const std::string& cpus,
                      std::size_t bytes) {
    Contention c;
    c.ok = true;
    Session alone = listen(dir + "/alone", cpus, bytes);
    connect(alone, port_prefix, cpus);
    await_end(alone);
    c.alone_s = alone.seconds;
    c.ok = c.ok && alone.ok;

    // Both peers are set up before either tov starts, which keeps the second peer's setup out of
    // the first session's time.
    Session pair[2] = {listen(dir + "/first", cpus, bytes), listen(dir + "/second", cpus, bytes)};
    for (Session& s : pair) connect(s, port_prefix, cpus);
    for (int i = 0; i < 2; ++i) {
        await_end(pair[i]);
        c.together_s[i] = pair[i].seconds;
        c.ok = c.ok && pair[i].ok;
    }

    // The loop never ends by itself; finish_child stops it after the session.
    const pid_t busy = start_child("sh", {"-c", "while :; do :; done"}, dir, -1, cpus);
    Session beside = listen(dir + "/beside", cpus, bytes);
    connect(beside, port_prefix, cpus);
    await_end(beside);
    finish_child(busy);
    c.beside_busy_s = beside.seconds;
    c.ok = c.ok && beside.ok && busy > 0;
    return c;
}

}  // namespace tov::bench
