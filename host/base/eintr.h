// System calls that a signal interrupts (EINTR) are made again, a bounded
// number of times: a signal that keeps coming cannot hold tov in a loop.
#pragma once

#include <cerrno>

namespace tov::host {

// The tries of one call, the first included.
inline constexpr int EINTR_RETRY_LIMIT = 100;

// Makes `call`, a system call in the usual form (a negative result with
// errno set on failure), until it succeeds, fails with an error other than
// EINTR, or has been tried `limit` times. Returns its last result; errno is
// as that call left it.
// Each loop calls `call` from one place. Written with a first call before
// the loop, the GPIO backend's ioctl, made for every port operation, cost
// tov-bench 8 ns more per operation.
template <class Call>
auto retry_interrupted(Call&& call, int limit = EINTR_RETRY_LIMIT) {
    decltype(call()) result;
    int attempt = 0;
    do {
        result = call();
    } while (++attempt < limit && result < 0 && errno == EINTR);
    return result;
}

// The same for a call that returns 0 or an errno value.
template <class Call>
int retry_interrupted_error(Call&& call) {
    int error = EINTR;
    for (int attempt = 0; attempt < EINTR_RETRY_LIMIT && error == EINTR; ++attempt) error = call();
    return error;
}

}  // namespace tov::host
