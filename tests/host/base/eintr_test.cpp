// Calls that a signal interrupts are made again, a bounded number of times.
#include "host/base/eintr.h"

#include <gtest/gtest.h>

namespace tov::host {
namespace {

TEST(RetryInterrupted, TriesAgainOnlyWhileInterruptedAndNeverPastTheLimit) {
    struct Case {
        const char* what;
        int interrupted;  // calls that fail with EINTR before the outcome
        int error;        // the outcome: 0 success, else the errno of a failure
        int calls;        // calls made
        int result;
    } cases[] = {
        {"at once", 0, 0, 1, 7},
        {"after three signals", 3, 0, 4, 7},
        {"another error ends it", 2, EACCES, 3, -1},
        {"a signal that keeps coming", 1000, 0, EINTR_RETRY_LIMIT, -1},
    };
    for (const Case& c : cases) {
        int calls = 0;
        auto call = [&] {
            ++calls;
            if (calls <= c.interrupted || c.error != 0) {
                errno = calls <= c.interrupted ? EINTR : c.error;
                return -1;
            }
            return 7;
        };
        EXPECT_EQ(retry_interrupted(call), c.result) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
        calls = 0;
        auto error_call = [&] {
            int result = call();
            return result < 0 ? errno : 0;
        };
        EXPECT_EQ(retry_interrupted_error(error_call), c.result < 0 ? (c.calls == EINTR_RETRY_LIMIT ? EINTR : c.error) : 0)
            << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
    }
    int calls = 0;
    retry_interrupted(
        [&] {
            ++calls;
            errno = EINTR;
            return -1;
        },
        3);
    EXPECT_EQ(calls, 3) << "a limit of its own";
}

}  // namespace
}  // namespace tov::host
