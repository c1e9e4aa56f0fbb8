// libtovcable reading what a tov sends: any bytes, on each version of the
// cable, served by a peer that answers every status read with a lease and a
// plan. The session must end (tov's end, or broken with a line), never
// crash or overrun, and the operations handed over must count tov's port
// operations exactly. The input: a byte that chooses the version, a byte
// that seeds the peer's answers, then tov's byte stream (after the hello on
// version 3, which the target sends itself).
//
// Run time: each run listens, connects and closes a socket (and on version 3
// maps a region): some thousands of runs a second.
#include <tovcable.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/input.h"
#include "fuzz/support/mem_files.h"
#include "host/ports/ring_transport.h"

namespace {

// The most operations one run hands over: an input of 4 KiB brings far fewer.
constexpr int OPERATION_LIMIT = 1'000'000;

const std::string& socket_path() {
    static const std::string path = [] {
        static char dir[] = "/tmp/tov-fuzz-cable-XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        // tovcable_close removes the socket; the directory goes at the end.
        std::atexit([] { ::rmdir(dir); });
        return std::string(dir) + "/cable";
    }();
    return path;
}

// splitmix64, for the peer's answers.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
    return fd;
}

// tov's side: the bytes as tov would send them, then the end of its sending.
tov::host::RingRegion* send_stream(int fd, int version, const std::vector<std::uint8_t>& stream) {
    tov::host::RingRegion* region = nullptr;
    if (version == 3) {
        const int region_fd = tov::host::create_ring_region(region);
        if (region_fd < 0 || !tov::host::send_ring_hello(fd, region_fd)) std::abort();
        ::close(region_fd);
        tov::host::RingEnd ring(region);
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(stream.size(), ring.room()));
        ring.put(stream.data(), count);
        ring.publish();
    } else {
        std::vector<std::uint8_t> bytes;
        if (version == 2) bytes = {'V', 2};
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(fd, SHUT_WR);
    return region;
}

// The peer: each read gets a status, a lease and a plan drawn from `seed`;
// a read that a plan answered gets the plan's status with a long lease,
// mostly, and something else now and then.
void serve(tovcable* cable, std::uint64_t seed) {
    std::array<tovcable_step, TOVCABLE_PLAN_STEPS> plan{};
    std::size_t planned = 0, plan_count = 0;
    std::uint64_t clock = 0;
    tovcable_operation op{};
    int result = TOVCABLE_OK;
    for (int n = 0; n < OPERATION_LIMIT && (result = tovcable_next(cable, &op, 0)) == TOVCABLE_OK; ++n) {
        if (op.clock != clock) tov::fuzz::violation("an operation's clock is not the count of those before it");
        clock += op.kind == TOVCABLE_LEASED ? std::uint64_t{op.reads} + op.writes : 1;
        if (op.kind != TOVCABLE_READ_STATUS) continue;
        const std::uint64_t r = next_random(seed);
        if (op.planned != 0) {
            const bool keep = r % 16 != 0 && planned < plan_count;
            const std::uint8_t status = keep ? plan[planned].status : static_cast<std::uint8_t>(r >> 8);
            tovcable_answer(cable, status, keep ? TOVCABLE_FOREVER : static_cast<std::uint32_t>(r >> 16) % 8);
            ++planned;
            continue;
        }
        plan_count = (r >> 8) % (TOVCABLE_PLAN_STEPS + 1);
        for (std::size_t i = 0; i < plan_count; ++i) {
            const std::uint64_t s = next_random(seed);
            plan[i] = tovcable_step{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                                    static_cast<std::uint8_t>(s >> 16), static_cast<std::uint32_t>(s >> 24) % 64};
        }
        planned = 0;
        tovcable_answer_plan(cable, static_cast<std::uint8_t>(r >> 16), static_cast<std::uint32_t>(r >> 24) % 64,
                             plan.data(), plan_count);
    }
    if (result == TOVCABLE_OK) tov::fuzz::violation("the session did not end within its operations");
    if (result == TOVCABLE_TIMEOUT) tov::fuzz::violation("a session whose tov has gone waits on");
    if (result == TOVCABLE_FAILED && tovcable_error(cable)[0] == '\0') tov::fuzz::violation("a broken session without its line");
    tovcable_stats stats{};
    tovcable_get_stats(cable, &stats);
    if (stats.operations != clock) tov::fuzz::violation("the counted operations differ from those handed over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tov::fuzz::Input in(data, size);
    const int version = 1 + in.byte() % 3;
    const std::uint64_t seed = in.byte();
    const std::vector<std::uint8_t> stream = in.rest();

    char why[200] = "";
    tovcable* cable = tovcable_listen(socket_path().c_str(), why, sizeof why);
    if (cable == nullptr) tov::fuzz::violation("the cable does not listen", why);
    const int fd = connect_to(socket_path());
    if (tovcable_accept(cable, 1000) != TOVCABLE_OK) tov::fuzz::violation("tov is not accepted", tovcable_error(cable));
    tov::host::RingRegion* region = send_stream(fd, version, stream);
    serve(cable, seed);
    tovcable_close(cable);
    ::close(fd);
    tov::host::unmap_ring_region(region);
    return 0;
}
