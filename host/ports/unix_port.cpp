#include "host/ports/unix_port.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/base/eintr.h"
#include "host/base/end.h"

namespace tov::host {

namespace {
// Slices one wait for the peer may last: tov waits for an answer without a
// limit in practice (a peer stopped in a debugger stops tov with it).
constexpr long WAIT_SLICE_LIMIT = 1L << 40;
// A send or receive moves at least one byte per call that is not cut short.
constexpr int TRANSFER_STEP_LIMIT = 4096;
// Looks for an answer without sleeping (each some 0.2 µs) before a wait.
constexpr int ANSWER_SPIN_LIMIT = 200;
// Under a lease, every this many reads tov looks whether the peer has closed
// the connection (a few looks in a drain of the line, about four a second
// while the main loop rests).
constexpr std::uint64_t LEASE_LOOK_EVERY = 1024;
// A first answer that stays one byte short this long comes from a peer of
// version 1.
constexpr long VERSION_1_SILENCE_MS = 1000;

void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace

long UnixPort::now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

UnixPort::UnixPort(std::string path, std::string name, int version)
    : path_(std::move(path)), name_(std::move(name)), version_(version) {}

UnixPort::~UnixPort() { release(); }

std::string UnixPort::open() {
    std::string error = connect_socket();
    if (error.empty() && version_ == 2) hold_message(CABLE_VERSION, CABLE_VERSION_LEASES);
    return error;
}

std::string UnixPort::connect_socket() {
    std::string why;
    fd_ = connect_peer(why);
    if (fd_ < 0) return "port " + name_ + ": " + why;
    // Blocking calls that give up after a slice, so that a wait can look at the keyboard.
    timeval slice{0, WAIT_SLICE_MS * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    return "";
}

int UnixPort::connect_peer(std::string& why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
        why = "the socket path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return -1;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (retry_interrupted([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); }) == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    if (error == ENOENT) why = "no such socket (start the peer first, or choose another port with --port)";
    else if (error == ECONNREFUSED) why = "no peer listens on this socket (connection refused)";
    else why = std::strerror(error);
    return -1;
}

void UnixPort::release() {
    if (fd_ < 0) return;
    // A handler that interrupted a send must not send on its own: the held
    // bytes are half gone, and the peer may not be reading at all.
    if (sending_ == 0 && !unplugged_) {
        hold_last_report();
        if (held_count_ != 0) ::send(fd_, held_.data(), held_count_, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    held_count_ = 0;
    ::close(fd_);
    fd_ = -1;
}

std::size_t UnixPort::take_lease_report(std::uint8_t* message) {
    std::size_t size = 0;
    if (in_step_) {
        message[0] = CABLE_STEP;
        message[1] = static_cast<std::uint8_t>(last_data_);
        put32(message + 2, lease_reads_);
        put32(message + 6, lease_writes_);
        size = CABLE_STEP_MESSAGE;
    } else if (lease_reads_ != 0 || lease_writes_ != 0) {
        message[0] = CABLE_USED;
        put32(message + 1, lease_reads_);
        put32(message + 5, lease_writes_);
        size = CABLE_USED_MESSAGE;
    }
    in_step_ = false;
    lease_reads_ = lease_writes_ = 0;
    return size;
}

void UnixPort::hold_last_report() {
    // The lease's last operations, so that the peer's count is whole; hold()
    // always leaves room for this report.
    if (held_count_ + CABLE_REPORT_MAX <= held_.size()) held_count_ += take_lease_report(held_.data() + held_count_);
}

void UnixPort::hold(const std::uint8_t* bytes, std::size_t count) {
    if (held_count_ + count + CABLE_REPORT_MAX + CABLE_MESSAGE > held_.size() && !send_held())
        peer_gone("closed the connection");
    std::memcpy(held_.data() + held_count_, bytes, count);
    held_count_ += count;
}

void UnixPort::hold_message(std::uint8_t kind, std::uint8_t value) {
    const std::uint8_t message[CABLE_MESSAGE] = {kind, value};
    hold(message, sizeof message);
}

void UnixPort::hold_report() {
    std::uint8_t message[CABLE_REPORT_MAX];
    const std::size_t size = take_lease_report(message);
    if (size != 0) hold(message, size);
}

void UnixPort::end_lease() {
    hold_report();
    lease_left_ = 0;
    plan_count_ = plan_next_ = 0;
    step_read_due_ = false;
}

bool UnixPort::takes_step(std::uint8_t value) {
    // The step's write is one of the lease's operations.
    if (lease_left_ == 0 || plan_next_ == plan_count_) return false;
    const PlanStep& step = plan_[plan_next_];
    if ((value & step.mask) != step.match) return false;
    hold_report();
    ++plan_next_;
    // The value before the flag: a signal handler that reports the step
    // finds it whole.
    last_data_ = value;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_step_ = true;
    step_read_due_ = true;
    lease_status_ = step.status;
    // Only the read right after the write is the step's: anything else first
    // ends the plan.
    lease_left_ = 0;
    return true;
}

bool UnixPort::receive_plan(std::uint8_t count) {
    if (count > CABLE_PLAN_STEPS) peer_gone("broke the cable (a plan of more steps than it may have)");
    std::array<std::uint8_t, CABLE_PLAN_STEPS * CABLE_PLAN_STEP> steps;  // only `count` steps are read
    if (count != 0 && !receive(steps.data(), count * CABLE_PLAN_STEP)) return false;
    if (unplugged_) return true;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* at = steps.data() + i * CABLE_PLAN_STEP;
        plan_[i] = PlanStep{at[0], at[1], at[2], get32(at + 3)};
    }
    plan_count_ = count;
    plan_next_ = 0;
    return true;
}

bool UnixPort::end_key_unplugs(long begun, bool& noticed) {
    // The first slice was spent in the send or receive that gave up.
    if (!noticed && now_ms() - begun + WAIT_SLICE_MS >= PEER_WAIT_NOTICE_MS) {
        noticed = true;
        write_stderr("tov: waiting for the peer at " + name_ + ": no answer for " +
                     std::to_string(PEER_WAIT_NOTICE_MS / 1000) + " s (" +
                     // Unattended, no key is watched: a signal ends tov.
                     (keys_.fd >= 0 ? "the space key or Ctrl-C ends tov" : "SIGTERM ends tov") + ")\n");
    }
    if (keys_.check == nullptr || keys_.check(keys_.context) != KeyState::end_key) return false;
    unplugged_ = true;
    held_count_ = 0;
    lease_left_ = 0;
    return true;
}

bool UnixPort::await(short events, long slices) {
    const long begun = now_ms();
    bool noticed = false;
    for (long slice = 0; slice < slices; ++slice) {
        if (end_key_unplugs(begun, noticed)) return false;
        // A key that is not the end key stays with the console; the
        // keyboard is looked at again only after the next slice.
        KeyState keys = keys_.check != nullptr ? keys_.check(keys_.context) : KeyState::no_input;
        const bool watch = keys == KeyState::none && keys_.fd >= 0;
        pollfd fds[2] = {{fd_, events, 0}, {keys_.fd, POLLIN, 0}};
        int n = ::poll(fds, watch ? 2 : 1, WAIT_SLICE_MS);
        if (n < 0 && errno != EINTR) return true;  // the next call finds the fault
        if (n > 0 && fds[0].revents != 0) return true;
    }
    return true;
}

bool UnixPort::peer_closed() {
    std::uint8_t byte = 0;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool UnixPort::send_held() {
    std::size_t sent = 0;
    sending_ = 1;
    for (int step = 0; step < TRANSFER_STEP_LIMIT && sent < held_count_; ++step) {
        ssize_t n = ::send(fd_, held_.data() + sent, held_count_ - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer reads nothing: wait, with an eye on the keyboard.
            if (!await(POLLOUT, WAIT_SLICE_LIMIT)) break;
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    sending_ = 0;
    if (unplugged_) return true;
    bool all_sent = sent == held_count_;
    held_count_ = 0;
    return all_sent;
}

bool UnixPort::receive(std::uint8_t* bytes, std::size_t count) { return receive_socket(bytes, count); }

bool UnixPort::receive_socket(std::uint8_t* bytes, std::size_t count) {
    std::size_t got = 0;
    // Version 2: a peer that answers at once answers within microseconds, and
    // looking for the answer a while costs less than going to sleep and being
    // woken. An idle cable is not affected: its waits are leases. Between the
    // looks tov gives way to a peer that waits for this CPU.
    for (int spin = 0; version_ == 2 && spin < ANSWER_SPIN_LIMIT && got < count; ++spin) {
        ssize_t n = ::recv(fd_, bytes + got, count - got, MSG_DONTWAIT);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        else ::sched_yield();
    }
    const long partial_since = now_ms();
    for (int step = 0; step < TRANSFER_STEP_LIMIT && got < count; ++step) {
        ssize_t n = ::recv(fd_, bytes + got, count - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // A peer that closes with messages unread leaves a reset, not an end.
        if (n == 0 || errno == ECONNRESET) peer_gone("closed the connection");
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A first answer that stops after one byte comes from a peer of
            // version 1, which will send no more.
            const bool partial = !answered_ && got == 1 && count > 1;
            if (partial && now_ms() - partial_since >= VERSION_1_SILENCE_MS) peer_speaks_version_1(count);
            if (!await(POLLIN, partial ? 1 : WAIT_SLICE_LIMIT)) return true;
            continue;
        }
        if (errno != EINTR) {
            std::string how = std::string("could not be read from: ") + std::strerror(errno);
            peer_gone(how.c_str());
        }
    }
    return got == count;
}

void UnixPort::peer_speaks_version_1(std::size_t due) {
    static const char* const NUMBERS[] = {"no", "one", "two", "three", "four", "five"};
    std::string line = "the peer at " + name_ + " answered one byte where " +
                       (due < 6 ? NUMBERS[due] : std::to_string(due).c_str()) +
                       " were due (it speaks version 1 of the cable: use --port=" + version_1_name() + ")";
    ::close(fd_);
    fd_ = -1;
    held_count_ = 0;
    fail(line.c_str());
}

void UnixPort::peer_gone(const char* how) {
    std::string line = "the peer at " + name_ + " " + how;
    if (!answered_ && std::strcmp(how, "closed the connection") == 0) {
        line += " before its first answer (a peer serves one tov at a time";
        line += version_ >= 2 ? "; this one may not speak version " + std::to_string(version_) + " of the cable)" : ")";
    }
    ::close(fd_);
    fd_ = -1;
    held_count_ = 0;
    fail(line.c_str());
}

void UnixPort::write_data(std::uint8_t value) {
    if (unplugged_) return;
    if (lease_left_ != 0 && value == last_data_) {
        --lease_left_;
        ++lease_writes_;
        return;
    }
    if (takes_step(value)) return;
    end_lease();
    last_data_ = value;
    hold_message(CABLE_DATA, value);
}

void UnixPort::write_control(std::uint8_t value) {
    if (unplugged_) return;
    end_lease();
    hold_message(CABLE_CONTROL, value);
}

std::uint8_t UnixPort::read_status() {
    if (unplugged_) return 0;
    if (step_read_due_) {
        // The plan's answer to the read right after the step's write.
        step_read_due_ = false;
        lease_left_ = plan_[plan_next_ - 1].lease;
        ++lease_reads_;
        ++leased_reads_;
        return lease_status_;
    }
    if (lease_left_ != 0) {
        --lease_left_;
        ++lease_reads_;
        ++leased_reads_;
        // A long lease must not hide a peer that has gone.
        if (leased_reads_ % LEASE_LOOK_EVERY == 0 && peer_closed()) peer_gone("closed the connection");
        return lease_status_;
    }
    if (fd_ < 0) peer_gone("is not connected");
    end_lease();
    hold_message(CABLE_STATUS, 0);
    if (!send_held()) peer_gone("closed the connection");
    std::uint8_t answer[CABLE_PLAN_ANSWER] = {};
    const bool plans = version_ >= CABLE_VERSION_PLANS;
    const std::size_t size = plans ? CABLE_PLAN_ANSWER : version_ >= 2 ? CABLE_LEASE_ANSWER : 1;
    if (!unplugged_ && !receive(answer, size)) peer_gone("closed the connection");
    if (!unplugged_ && plans && !receive_plan(answer[CABLE_LEASE_ANSWER])) peer_gone("closed the connection");
    if (unplugged_) return 0;
    answered_ = true;
    ++round_trips_;
    if (version_ >= 2) {
        lease_status_ = answer[0];
        lease_left_ = get32(answer + 1);
    }
    return answer[0];
}

}  // namespace tov::host
