// tov-soak: runs seeded sessions of tov against a faulty simulated Spectrum
// and prints their figures.
//
//   tov-soak --seeds=N [--first=S] [--jobs=J]   N seeds from S (default 0), in J processes
//   tov-soak --seed=N [--log]                   one seed again, with its story
//   tov-soak --failure-points                   every failure of the file services, once and from then on
//   tov-soak --failure-point=N [--on] [--log]   the run with call N failing once (or from then on) again
//
// Each failing seed prints a line with the seed; the same seed replays the
// same run. The exit status is 0 when every run held.
#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "failure_points.h"
#include "soak.h"

namespace {

using tov::soak::Figures;

// A line about one seed: a failure, or (note) something worth knowing that is not one.
struct SeedFailure {
    std::uint64_t seed;
    std::string what;
    // A note is printed like a failure but leaves the exit status alone.
    bool note = false;
};

// Each job takes every jobs-th seed, beginning at its own number: with first 0, count 10 and 4
// jobs, job 1 runs seeds 1, 5 and 9. Together the jobs cover each seed once, whatever their
// number.
void run_seeds(std::uint64_t first, std::uint64_t count, std::uint64_t job, std::uint64_t jobs, Figures& total,
               std::vector<SeedFailure>& failures) {
    for (std::uint64_t i = job; i < count; i += jobs) {
        const std::uint64_t seed = first + i;
        tov::soak::RunResult r = tov::soak::run_plan(tov::soak::make_plan(seed));
        tov::soak::add(total, r.figures);
        // One line a seed is enough here, so only the first failure is kept; replay prints them
        // all.
        if (!r.failures.empty()) failures.push_back(SeedFailure{seed, r.failures.front()});
        if (r.figures.crc_escapes != 0) {
            failures.push_back(SeedFailure{seed, "a burst that the CRC cannot see (not a fault of tov)", true});
        }
    }
}

// Runs the seeds in `jobs` processes; each sends its sums and failures back through a pipe.
int soak(std::uint64_t first, std::uint64_t count, std::uint64_t jobs) {
    Figures total;
    std::vector<SeedFailure> failures;
    if (jobs <= 1) {
        run_seeds(first, count, 0, 1, total, failures);
    } else {
        std::vector<std::pair<pid_t, int>> children;
        for (std::uint64_t job = 0; job < jobs; ++job) {
            int fds[2];
            if (::pipe(fds) != 0) return 2;
            // A child inherits a copy of whatever stdout still buffers and would print it a second
            // time at its exit, so the buffer is emptied before the fork.
            std::fflush(stdout);
            pid_t pid = ::fork();
            if (pid < 0) return 2;
            if (pid == 0) {
                ::close(fds[0]);
                Figures mine;
                std::vector<SeedFailure> my_failures;
                run_seeds(first, count, job, jobs, mine, my_failures);
                std::string out;
// The report is one line of sums in the order of TOV_SOAK_SUMS, closed by max_answer_ops, then one
// line for each entry, such as "42 F text" for a failure or "42 N text" for a note. The parent
// reads it back in the same order, so the two sides must change together.
#define TOV_PUT(field) out += std::to_string(mine.field) + " ";
                TOV_SOAK_SUMS(TOV_PUT)
#undef TOV_PUT
                out += std::to_string(mine.max_answer_ops) + "\n";
                for (const SeedFailure& f : my_failures) {
                    out += std::to_string(f.seed) + (f.note ? " N " : " F ") + f.what + "\n";
                }
                // write may take only part of the data, as when the report is larger than the
                // pipe's room, so it goes on from where the last one stopped.
                for (std::size_t done = 0; done < out.size();) {
                    ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
                    if (n <= 0) ::_exit(2);
                    done += static_cast<std::size_t>(n);
                }
                std::exit(0);  // an orderly exit, so that a leak check runs
            }
            ::close(fds[1]);
            children.emplace_back(pid, fds[0]);
        }
        // Each pipe is read to its end before its child is waited for. The other way round, a
        // child with a report larger than the pipe holds would block in write while the parent
        // blocked in waitpid. Children further down the list may block on a full pipe meanwhile,
        // but only until their turn comes.
        for (auto [pid, fd] : children) {
            std::string in;
            char buffer[4096];
            // The read ends with 0 only when no process holds the write end any more, which is why
            // the parent closes its own copy right after the fork.
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) in.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            // The status is checked before the report is parsed, since a worker that died early
            // may have left it cut short.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "tov-soak: a worker process failed (status %d)\n", status);
                return 2;
            }
            const char* p = in.c_str();
            char* end = nullptr;
            Figures part;
// strtoull skips the blank before each number and leaves p just behind it, so the fields need no
// separator handling.
#define TOV_GET(field)                        \
    part.field = std::strtoull(p, &end, 10); \
    p = end;
            TOV_SOAK_SUMS(TOV_GET)
#undef TOV_GET
            part.max_answer_ops = std::strtoull(p, &end, 10);
            p = end;
            tov::soak::add(total, part);
            while (*p == '\n') ++p;
            while (*p != 0) {
                const char* line_end = std::strchr(p, '\n');
                std::string line(p, line_end != nullptr ? line_end : p + std::strlen(p));
                std::size_t space = line.find(' ');
                // In "42 F text" the blank is at 2, the mark takes positions 2 to 4, and the text
                // starts at 5, hence space + 3. The text itself must hold no line feed, or its
                // rest would be read as another entry.
                failures.push_back(SeedFailure{std::strtoull(line.c_str(), nullptr, 10), line.substr(space + 3),
                                               line.compare(space, 3, " N ") == 0});
                p = line_end != nullptr ? line_end + 1 : p + std::strlen(p);
            }
        }
    }
    // The entries arrive grouped by job, with the seeds interleaved between jobs; sorting brings
    // them into seed order whatever the number of jobs.
    std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.seed < b.seed; });
    bool failed = false;
    for (const SeedFailure& f : failures) {
        std::printf("seed %llu %s: %s (replay: tov-soak --seed=%llu --log)\n", static_cast<unsigned long long>(f.seed),
                    f.note ? "note" : "failed", f.what.c_str(), static_cast<unsigned long long>(f.seed));
        // Only real failures count towards the exit status.
        failed = failed || !f.note;
    }
    std::printf("%s\n", tov::soak::figures_line(total).c_str());
    return failed ? 1 : 0;
}

// A plan follows from its seed alone, so this repeats the run that soak reported under that
// number.
int replay(std::uint64_t seed, bool log) {
    tov::soak::RunResult r = tov::soak::run_plan(tov::soak::make_plan(seed), tov::soak::RunOptions{log});
    if (log) std::printf("%s", r.log.c_str());
    for (const std::string& f : r.failures) std::printf("seed %llu failed: %s\n", static_cast<unsigned long long>(seed), f.c_str());
    std::printf("%s\n", tov::soak::figures_line(r.figures).c_str());
    return r.failures.empty() ? 0 : 1;
}

// One run of the failure points again: call `nth` failing once or from then on.
int failure_point(std::uint64_t nth, bool persistent, bool log) {
    // The same plan as in run_failure_points, so call `nth` here is the call that a line "call N"
    // in its report names.
    tov::soak::Plan plan = tov::soak::failure_point_plan();
    plan.faults.fail_call = nth;
    plan.faults.fail_persistent = persistent;
    tov::soak::RunResult r = tov::soak::run_plan(plan, tov::soak::RunOptions{log});
    if (log) std::printf("%s", r.log.c_str());
    for (const std::string& f : r.failures) std::printf("failed: %s\n", f.c_str());
    std::printf("%s\n", tov::soak::figures_line(r.figures).c_str());
    return r.failures.empty() ? 0 : 1;
}

// Prints a line for each broken check, so a run that breaks several appears several times in the
// failed figure.
int failure_points() {
    tov::soak::FailurePointReport report = tov::soak::run_failure_points();
    for (const std::string& f : report.failures) std::printf("%s\n", f.c_str());
    std::printf("failure points: calls=%llu runs=%llu (each call failing once and from then on) failed=%zu\n",
                static_cast<unsigned long long>(report.calls), static_cast<unsigned long long>(report.runs),
                report.failures.size());
    return report.failures.empty() ? 0 : 1;
}

// A whole decimal number, or false.
bool parse_number(const char* text, std::uint64_t& value) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    value = std::strtoull(text, &end, 10);
    // The number must have digits, reach to the end of the text and fit 64 bits. The minus sign is
    // looked for separately because strtoull accepts it and wraps: "-1" would give
    // 18446744073709551615.
    return end != text && *end == 0 && errno == 0 && text[0] != '-';
}

int usage() {
    std::fprintf(stderr,
                 "usage: tov-soak --seeds=N [--first=S] [--jobs=J]\n"
                 "       tov-soak --seed=N [--log]\n"
                 "       tov-soak --failure-points\n"
                 "       tov-soak --failure-point=N [--on] [--log]\n");
    // 2 stands apart from 1, which means that a run failed its checks; soak also returns it when a
    // pipe, a fork or a worker fails.
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    // The values start at 1 and stay well below '?', which getopt_long returns for an unknown
    // option or a lacking argument and which falls to the default case.
    enum Option { SEEDS = 1, FIRST, JOBS, SEED, LOG, FAILURE_POINTS, FAILURE_POINT, ON };
    static const option options[] = {
        {"seeds", required_argument, nullptr, SEEDS},
        {"first", required_argument, nullptr, FIRST},
        {"jobs", required_argument, nullptr, JOBS},
        {"seed", required_argument, nullptr, SEED},
        {"log", no_argument, nullptr, LOG},
        {"failure-points", no_argument, nullptr, FAILURE_POINTS},
        {"failure-point", required_argument, nullptr, FAILURE_POINT},
        {"on", no_argument, nullptr, ON},
        {nullptr, 0, nullptr, 0},
    };
    // Calls are numbered from 1, so point = 0 can stand for no --failure-point given. Seeds may be
    // 0, so they need flags of their own.
    std::uint64_t seeds = 0, first = 0, seed = 0, jobs = 1, point = 0;
    bool have_seeds = false, have_seed = false, log = false, points = false, persistent = false;
    opterr = 0;  // usage() says what is wrong
    for (int got; (got = ::getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        bool number_ok = true;
        switch (got) {
            // One parse sets both flags: have_seeds picks the mode after the loop, number_ok ends
            // the program with the usage text if the number is bad.
            case SEEDS: number_ok = have_seeds = parse_number(optarg, seeds); break;
            case FIRST: number_ok = parse_number(optarg, first); break;
            case JOBS: number_ok = parse_number(optarg, jobs); break;
            case SEED: number_ok = have_seed = parse_number(optarg, seed); break;
            case LOG: log = true; break;
            case FAILURE_POINTS: points = true; break;
            case FAILURE_POINT: number_ok = parse_number(optarg, point); break;
            case ON: persistent = true; break;
            default: return usage();
        }
        if (!number_ok) return usage();
    }
    // Anything left over that is not an option is refused rather than ignored.
    if (optind != argc) return usage();
    // If several modes are given, the first in this order wins: all failure points, one failure
    // point, one seed, many seeds.
    if (points) return failure_points();
    if (point != 0) return failure_point(point, persistent, log);
    if (have_seed) return replay(seed, log);
    // --jobs=0 is raised to 1, which soak runs in this process without a fork.
    if (have_seeds) return soak(first, seeds, std::max<std::uint64_t>(jobs, 1));
    return usage();
}
