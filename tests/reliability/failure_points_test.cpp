// Every failure point of the file services: a scripted session (a batch of
// three files received, one of them under a taken name, then O *.* with
// ERASE on) run once for each call made to fail, once and from then on. The
// runs are split into shards, so that they can run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "failure_points.h"

namespace tov::soak {
namespace {

constexpr int SHARDS = 8;
// Under the sanitizers, or unoptimised, a run takes some twenty times as
// long: such a build tries every seventh call, the others try every one.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr std::uint64_t STRIDE = 7;
#else
constexpr std::uint64_t STRIDE = 1;
#endif

TEST(FailurePointSession, WithoutFaultsStoresSendsAndDeletes) {
    RunResult r = run_plan(failure_point_plan());
    EXPECT_TRUE(r.failures.empty()) << r.failures.front();
    EXPECT_EQ(r.figures.files_received, 3u);
    // ONE.TXT, TWO.$C, GAME____.$C and the three received; not BIG.BIN.
    EXPECT_EQ(r.figures.files_sent, 6u);
}

TEST(FailurePointSession, ReachesEveryKindOfFileCallThatFilesGoThrough) {
    const std::vector<std::string> calls = file_calls(failure_point_plan());
    const std::set<std::string> kinds(calls.begin(), calls.end());
    for (const char* kind : {"exists", "create_new", "write", "close", "remove", "find_first", "find_next",
                             "open_read", "length", "read", "current_dir", "sync", "rename", "sync_directory"}) {
        EXPECT_EQ(kinds.count(kind), 1u) << kind;
    }
    std::printf("failure points covered: %zu calls, each failing once and from then on\n", calls.size());
}

TEST(FailurePointSession, AFileThatCannotBeStoredNorClearedAwayStaysHidden) {
    // From the first write on every call fails, the removal of the hidden file too.
    const Plan base = failure_point_plan();
    const std::vector<std::string> calls = file_calls(base);
    Plan plan = base;
    plan.faults.fail_call = static_cast<std::uint64_t>(std::find(calls.begin(), calls.end(), "write") - calls.begin()) + 1;
    plan.faults.fail_persistent = true;
    RunResult r = run_plan(plan);
    for (const std::string& f : r.failures) ADD_FAILURE() << f;
    EXPECT_EQ(r.figures.files_received, 0u);
    EXPECT_EQ(r.figures.hidden_leftovers, 1u);
}

class FailurePoints : public ::testing::TestWithParam<int> {};

TEST_P(FailurePoints, NoFileLostDamagedOrFalselyAcknowledgedAndTovServesOn) {
    const Plan base = failure_point_plan();
    const std::uint64_t calls = file_calls(base).size();
    for (std::uint64_t n = static_cast<std::uint64_t>(GetParam()) * STRIDE + 1; n <= calls; n += SHARDS * STRIDE) {
        for (bool persistent : {false, true}) {
            Plan plan = base;
            plan.faults.fail_call = n;
            plan.faults.fail_persistent = persistent;
            RunResult r = run_plan(plan);
            const std::string which = "call " + std::to_string(n) + (persistent ? " failing from then on" : " failing once");
            EXPECT_GT(r.figures.file_faults, 0u) << which << ": the fault did not strike";
            for (const std::string& f : r.failures) ADD_FAILURE() << which << ": " << f;
            // A file that is not stored leaves its hidden file only where the
            // removal of that was refused as well: from then on.
            if (!persistent) {
                EXPECT_EQ(r.figures.hidden_leftovers, 0u) << which;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, FailurePoints, ::testing::Range(0, SHARDS));

}  // namespace
}  // namespace tov::soak
