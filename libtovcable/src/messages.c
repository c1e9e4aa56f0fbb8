/* tov's messages in, the answers out: over the socket (versions 1 and 2)
 * or the rings (version 3), one port operation at a time. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "cable.h"

/* Version 2: tov's next message mostly follows an answer within
 * microseconds, and looking for it a while costs less than a sleep and a
 * wake-up; waits on an idle line are leases, which need no look. Version 1
 * looks only once: with every rest of tov a round trip, looking would keep a
 * core busy. */
#define MESSAGE_SPIN_LIMIT 200
/* A send moves at least one byte per call. */
#define SEND_STEP_LIMIT 1024
/* Version 3 sleeps at most this long before it looks at the socket again;
   while tov sends nothing (it rests under a lease) each sleep that finds
   nothing doubles the next one's limit, up to the longest. tov's end wakes
   the peer at once; a killed tov is noticed within one limit. */
#define RING_SLEEP_MS 100
#define RING_SLEEP_LONGEST_MS 1600

/* Versions 3 and 4 carry plans and their reports. */
static bool has_plans(const tovcable* cable) {
    return cable->version == VERSION_RING || cable->version == VERSION_PLANS;
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static uint32_t get32(const uint8_t* at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static bool send_all(int fd, const uint8_t* bytes, size_t count) {
    size_t sent = 0;
    for (int step = 0; step < SEND_STEP_LIMIT && sent < count; ++step) {
        ssize_t n = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return sent == count;
}

/* Before the first message a read may bring version 3's region: its
 * descriptor is kept for the hello. */
static ssize_t receive_first(tovcable* cable, int flags, int* region_fd) {
    struct iovec part = {cable->in + cable->in_end, sizeof cable->in - cable->in_end};
    union {
        struct cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(int))];
    } control;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t n = recvmsg(cable->fd, &message, flags | MSG_CMSG_CLOEXEC);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c != NULL; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int fd;
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (*region_fd >= 0) close(*region_fd);
        *region_fd = fd;
    }
    return n;
}

static ssize_t receive(tovcable* cable, int flags, int* region_fd) {
    if (cable->version == 0) return receive_first(cable, flags, region_fd);
    return recv(cable->fd, cable->in + cable->in_end, sizeof cable->in - cable->in_end, flags);
}

static int set_socket_timeout(tovcable* cable, int timeout_ms) {
    if (timeout_ms < 0) timeout_ms = 0; /* 0: no limit */
    if (timeout_ms == cable->socket_timeout_ms) return TOVCABLE_OK;
    struct timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (setsockopt(cable->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return cable_fail(cable, "setsockopt: %s", strerror(errno));
    cable->socket_timeout_ms = timeout_ms;
    return TOVCABLE_OK;
}

static int fill_socket(tovcable* cable, int timeout_ms, int* region_fd) {
    if (set_socket_timeout(cable, timeout_ms == 0 ? 1 : timeout_ms) != TOVCABLE_OK) return TOVCABLE_FAILED;
    ssize_t n = -1;
    errno = EAGAIN;
    /* Between the looks the peer gives way to a tov that waits for this CPU. */
    for (int spin = 0; cable->version >= 2 && spin < MESSAGE_SPIN_LIMIT && n < 0 && errno == EAGAIN; ++spin) {
        n = receive(cable, MSG_DONTWAIT, region_fd);
        if (n < 0 && errno == EAGAIN) sched_yield();
    }
    for (int attempt = 0; attempt < SEND_STEP_LIMIT && n < 0 && (errno == EAGAIN || errno == EINTR); ++attempt) {
        n = receive(cable, 0, region_fd);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TOVCABLE_TIMEOUT;
    }
    if (n < 0 && errno == ECONNRESET) n = 0; /* tov went with our last answer unread */
    if (n < 0) return cable_fail(cable, "recv: %s", strerror(errno));
    if (n == 0) return TOVCABLE_ENDED;
    cable->in_end += (size_t)n;
    return TOVCABLE_OK;
}

/* True when tov has closed the socket (looked at without waiting). */
static bool socket_closed(tovcable* cable) {
    uint8_t byte;
    ssize_t n = recv(cable->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

static int fill_ring(tovcable* cable, int timeout_ms) {
    const long long begun = now_ms();
    for (int sleep_ms = RING_SLEEP_MS;; sleep_ms = sleep_ms * 2 < RING_SLEEP_LONGEST_MS ? sleep_ms * 2 : RING_SLEEP_LONGEST_MS) {
        long taken = ring_take(&cable->ring, cable->in + cable->in_end, sizeof cable->in - cable->in_end);
        if (taken < 0) return cable_fail(cable, "tov broke the ring: more bytes wait than it holds");
        if (taken > 0) {
            cable->in_end += (size_t)taken;
            return TOVCABLE_OK;
        }
        /* While tov runs its next message mostly comes within the spin; only
           before a sleep the socket is looked at. */
        if (ring_spin(&cable->ring)) continue;
        /* tov stores its last messages before it closes the socket. */
        if (socket_closed(cable)) {
            taken = ring_take(&cable->ring, cable->in + cable->in_end, sizeof cable->in - cable->in_end);
            if (taken <= 0) return TOVCABLE_ENDED;
            cable->in_end += (size_t)taken;
            return TOVCABLE_OK;
        }
        long long left = timeout_ms < 0 ? sleep_ms : timeout_ms - (now_ms() - begun);
        if (left <= 0) return TOVCABLE_TIMEOUT;
        ring_wait(&cable->ring, left < sleep_ms ? (int)left : sleep_ms);
    }
}

static int fill(tovcable* cable, int timeout_ms, int* region_fd) {
    if (cable->fd < 0) return cable_fail(cable, "tov is not connected");
    if (cable->in_begin != 0) {
        memmove(cable->in, cable->in + cable->in_begin, cable->in_end - cable->in_begin);
        cable->in_end -= cable->in_begin;
        cable->in_begin = 0;
    }
    if (cable->version == VERSION_RING) return fill_ring(cable, timeout_ms);
    return fill_socket(cable, timeout_ms, region_fd);
}

/* What is left of `timeout_ms` (< 0: no limit) since `begun`: -1 for no
 * limit, else at least 0. */
static int left_ms(long long begun, int timeout_ms) {
    if (timeout_ms < 0) return -1;
    const long long rest = timeout_ms - (now_ms() - begun);
    return rest <= 0 ? 0 : (int)rest;
}

/* Sends what is left of the answers on the socket within `timeout_ms`:
 * TOVCABLE_OK, TOVCABLE_TIMEOUT (a tov that takes no answers; the rest
 * waits for the next call) or TOVCABLE_ENDED (tov has gone). */
static int send_answers(tovcable* cable, int timeout_ms) {
    const long long begun = now_ms();
    while (cable->out_sent < cable->out_count) {
        ssize_t n = send(cable->fd, cable->out + cable->out_sent, cable->out_count - cable->out_sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            cable->out_sent += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int left = left_ms(begun, timeout_ms);
            if (left == 0) return TOVCABLE_TIMEOUT;
            struct pollfd p = {cable->fd, POLLOUT, 0};
            poll(&p, 1, left);
        } else if (n == 0 || errno != EINTR) {
            return TOVCABLE_ENDED;
        }
    }
    return TOVCABLE_OK;
}

/* Sends the answers given since the last send, within `timeout_ms`:
 * TOVCABLE_OK or TOVCABLE_TIMEOUT. */
static int flush(tovcable* cable, int timeout_ms) {
    if (cable->out_count == 0) return TOVCABLE_OK;
    if (cable->answering) {
        int sent = TOVCABLE_OK;
        if (cable->version == VERSION_RING)
            sent = ring_send(&cable->ring, cable->out, cable->out_count) ? TOVCABLE_OK : TOVCABLE_ENDED;
        else
            sent = send_answers(cable, timeout_ms);
        if (sent == TOVCABLE_TIMEOUT) return TOVCABLE_TIMEOUT;
        /* tov has gone: what it sent before it went is still taken in. */
        if (sent != TOVCABLE_OK) cable->answering = false;
    }
    cable->out_count = 0;
    cable->out_sent = 0;
    return TOVCABLE_OK;
}

/* 'V' 3 'S' 0 came: map the region and answer 'V' 3 on the socket. */
static int hello(tovcable* cable, int* region_fd) {
    if (*region_fd < 0) return cable_fail(cable, "'V' 3 came without the region of shared memory");
    const enum ring_refusal refusal = ring_map(&cable->ring, *region_fd);
    close(*region_fd);
    *region_fd = -1;
    if (refusal == RING_NOT_ITS_SIZE)
        return cable_fail(cable, "the region that came with 'V' 3 is not a memfd of %u bytes", RING_REGION_BYTES);
    if (refusal == RING_NOT_SEALED)
        return cable_fail(cable, "the region that came with 'V' 3 is not sealed against shrinking, growing and "
                                 "unsealing (F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_SEAL)");
    if (refusal != RING_MAPPED)
        return cable_fail(cable, "the region that came with 'V' 3 does not have version 3's layout");
    const uint8_t answer[MESSAGE] = {MSG_VERSION, VERSION_RING};
    if (!send_all(cable->fd, answer, sizeof answer)) return TOVCABLE_ENDED;
    return TOVCABLE_OK;
}

/* The session's opening message, if it is one: 0 when the version is
 * settled, 1 when more bytes are needed, else a result. */
static int opening(tovcable* cable, int* region_fd) {
    const uint8_t* at = cable->in + cable->in_begin;
    const size_t have = cable->in_end - cable->in_begin;
    if (have < MESSAGE) return 1;
    int version = 1;
    size_t size = 0;
    if (at[0] == MSG_VERSION && (at[1] == 2 || at[1] == VERSION_PLANS)) {
        version = at[1];
        size = MESSAGE;
    } else if (at[0] == MSG_VERSION && at[1] == VERSION_RING) {
        if (have < 2 * MESSAGE) return 1;
        if (at[2] != MSG_STATUS || at[3] != 0) return cable_fail(cable, "'V' 3 without its 'S' 0");
        int result = hello(cable, region_fd);
        if (result != TOVCABLE_OK) return result;
        version = VERSION_RING;
        size = 2 * MESSAGE;
    }
    cable->in_begin += size;
    pthread_mutex_lock(&cable->lock);
    cable->version = version;
    if (size != 0) ++cable->stats.messages;
    pthread_mutex_unlock(&cable->lock);
    return 0;
}

/* The operations tov made under the lease of the step it reported last,
 * after the step's own read. */
static uint32_t replay_use(const tovcable* cable) { return cable->replay_reads - 1 + cable->replay_writes; }

/* The next operation of the step that tov reported last ('T'): the write,
 * the read that the plan answered, and what it did under the step's lease.
 * Under the lock. */
static void replay_step(tovcable* cable, tovcable_operation* op) {
    memset(op, 0, sizeof *op);
    op->clock = cable->clock;
    if (cable->replay_phase == 1) {
        op->kind = TOVCABLE_WRITE_DATA;
        op->value = cable->replay_value;
        cable->pc_lines = cable->replay_value;
        cable->clock += 1;
        cable->replay_phase = cable->replay_reads != 0 ? 2 : 0;
    } else if (cable->replay_phase == 2) {
        op->kind = TOVCABLE_READ_STATUS;
        op->planned = 1;
        cable->clock += 1;
        ++cable->stats.status_reads;
        ++cable->stats.planned;
        cable->read_waits = true;
        cable->planned_read = true;
        cable->replay_phase = replay_use(cable) != 0 ? 3 : 0;
    } else {
        op->kind = TOVCABLE_LEASED;
        op->reads = cable->replay_reads - 1;
        op->writes = cable->replay_writes;
        cable->clock += replay_use(cable);
        cable->stats.status_reads += op->reads;
        cable->stats.leased += replay_use(cable);
        cable->replay_phase = 0;
    }
    cable->stats.operations = cable->clock;
}

/* A 'T': tov took the plan's next step. Checks it against the plan and the
 * lease, and begins to hand its operations over. Under the lock. */
static int take_step(tovcable* cable, const uint8_t* at) {
    const uint8_t value = at[1];
    const uint32_t reads = get32(at + 2), writes = get32(at + 6);
    if (cable->plan_next == cable->plan_count)
        return cable_fail(cable, "a step report ('T' %u) beyond the plan's %zu steps", value, cable->plan_count);
    const tovcable_step* step = &cable->plan[cable->plan_next];
    if ((value & step->mask) != step->match)
        return cable_fail(cable, "a step report ('T' %u) that the plan's step %zu (mask %u, match %u) does not allow",
                          value, cable->plan_next, step->mask, step->match);
    if (cable->granted == 0)
        return cable_fail(cable, "a step report ('T' %u) after the lease had run out", value);
    if (reads == 0 ? writes != 0 : (uint64_t)reads - 1 + writes > step->lease)
        return cable_fail(cable, "a step report ('T' %u) of %u reads and %u writes, beyond the step's lease of %u",
                          value, reads, writes, step->lease);
    ++cable->plan_next;
    cable->granted = reads == 0 ? 0 : step->lease - (reads - 1 + writes);
    cable->replay_value = value;
    cable->replay_reads = reads;
    cable->replay_writes = writes;
    cable->replay_phase = 1;
    return 0;
}

/* The next whole message as an operation: 0 when one was taken, 1 when
 * more bytes are needed, else a result. Under the lock. */
static int take(tovcable* cable, tovcable_operation* op) {
    if (cable->replay_phase != 0) {
        replay_step(cable, op);
        return 0;
    }
    const uint8_t* at = cable->in + cable->in_begin;
    const size_t have = cable->in_end - cable->in_begin;
    const bool report = cable->version >= 2 && have >= 1 && at[0] == MSG_USED;
    const bool step = has_plans(cable) && have >= 1 && at[0] == MSG_STEP;
    const size_t size = report ? USED_MESSAGE : step ? STEP_MESSAGE : MESSAGE;
    if (have < size) return 1;
    if (step) {
        int result = take_step(cable, at);
        if (result != 0) return result;
        replay_step(cable, op);
        ++cable->stats.messages;
        cable->in_begin += size;
        return 0;
    }
    memset(op, 0, sizeof *op);
    op->clock = cable->clock;
    if (report) {
        op->kind = TOVCABLE_LEASED;
        op->reads = get32(at + 1);
        op->writes = get32(at + 5);
        const uint64_t used = (uint64_t)op->reads + op->writes;
        if (used > cable->granted)
            return cable_fail(cable, "a lease report of %u reads and %u writes, more than the %u operations granted",
                              op->reads, op->writes, cable->granted);
        cable->clock += used;
        cable->stats.status_reads += op->reads;
        cable->stats.leased += used;
        /* A step of the plan may follow, within what is left. */
        cable->granted -= (uint32_t)used;
    } else {
        if (at[0] == MSG_DATA) {
            op->kind = TOVCABLE_WRITE_DATA;
            op->value = at[1];
            cable->pc_lines = at[1];
        } else if (at[0] == MSG_CONTROL) {
            op->kind = TOVCABLE_WRITE_CONTROL;
            op->value = at[1];
        } else if (at[0] == MSG_STATUS && at[1] == 0) {
            op->kind = TOVCABLE_READ_STATUS;
            ++cable->stats.status_reads;
            ++cable->stats.round_trips;
            cable->read_waits = true;
        } else {
            return cable_fail(cable, "a message that is not D, C or S 0: %u %u", at[0], at[1]);
        }
        cable->clock += 1;
        /* Every other message ends the lease before it, and the plan. */
        cable->granted = 0;
        cable->plan_count = cable->plan_next = 0;
    }
    cable->stats.operations = cable->clock;
    ++cable->stats.messages;
    cable->in_begin += size;
    return 0;
}

int tovcable_next(tovcable* cable, tovcable_operation* operation, int timeout_ms) {
    if (cable->broken) return TOVCABLE_FAILED;
    if (cable->read_waits) return cable_fail(cable, "a status read waits for its answer (tovcable_answer)");
    int region_fd = -1;
    int result = TOVCABLE_OK;
    const long long begun = now_ms();
    for (;;) {
        if (cable->version == 0) {
            result = opening(cable, &region_fd);
            if (result != 0 && result != 1) break;
        }
        if (cable->version != 0) {
            pthread_mutex_lock(&cable->lock);
            result = take(cable, operation);
            pthread_mutex_unlock(&cable->lock);
            if (result != 1) break;
        }
        if (cable->ended) {
            result = cable->in_end != cable->in_begin ? cable_fail(cable, "the connection ended inside a message")
                                                      : TOVCABLE_ENDED;
            break;
        }
        result = flush(cable, left_ms(begun, timeout_ms));
        if (result != TOVCABLE_OK) break;
        result = fill(cable, left_ms(begun, timeout_ms), &region_fd);
        if (result == TOVCABLE_ENDED) {
            cable->ended = true;
            continue;
        }
        if (result != TOVCABLE_OK) break;
    }
    if (region_fd >= 0) close(region_fd);
    return result;
}

/* Under the lock. */
int cable_answer(tovcable* cable, uint8_t status, uint32_t lease, const tovcable_step* steps, size_t count) {
    if (!cable->read_waits) return cable_fail(cable, "no status read waits for an answer");
    cable->read_waits = false;
    if (cable->planned_read) {
        /* tov has this answer from the plan already: it only checks the plan. */
        cable->planned_read = false;
        const uint8_t planned = cable->plan[cable->plan_next - 1].status;
        const uint32_t used = replay_use(cable);
        if (status != planned || lease < used) {
            cable->broken = true;
            return cable_fail(cable,
                              "the answer (status %u, a lease of %u) to a read that the plan answered differs from "
                              "the plan (status %u, %u operations used)",
                              status, lease, planned, used);
        }
        /* A step's promise reaches no further than the peer's own lease. */
        if (lease - used < cable->granted) cable->granted = lease - used;
        return TOVCABLE_OK;
    }
    if (!has_plans(cable) || count > TOVCABLE_PLAN_STEPS) count = 0;
    /* tov waits for the answer that carries a plan before it reads again, so
       only the first answer since the last send may have one: the answers to
       what one read of the ring brings then always fit. */
    if (cable->out_count != 0) count = 0;
    cable->out[cable->out_count++] = status;
    if (cable->version >= 2) {
        for (int i = 0; i < 4; ++i) cable->out[cable->out_count++] = (uint8_t)(lease >> (8 * i));
        cable->granted = lease;
        if (lease != 0) ++cable->stats.leases;
    }
    if (has_plans(cable)) {
        cable->out[cable->out_count++] = (uint8_t)count;
        for (size_t i = 0; i < count; ++i) {
            uint8_t* at = cable->out + cable->out_count;
            at[0] = steps[i].mask;
            at[1] = steps[i].match;
            at[2] = steps[i].status;
            for (int b = 0; b < 4; ++b) at[3 + b] = (uint8_t)(steps[i].lease >> (8 * b));
            cable->plan[i] = steps[i];
            cable->out_count += PLAN_STEP;
        }
        cable->plan_count = count;
        cable->plan_next = 0;
    }
    return TOVCABLE_OK;
}

int tovcable_tov_owes(const tovcable* cable) {
    /* A lease left over covers tov's silence, until its next message. */
    return !cable->read_waits && (cable->out_count != 0 || cable->granted == 0);
}

int tovcable_answer(tovcable* cable, uint8_t status, uint32_t lease) {
    return tovcable_answer_plan(cable, status, lease, NULL, 0);
}

int tovcable_answer_plan(tovcable* cable, uint8_t status, uint32_t lease, const tovcable_step* steps, size_t count) {
    pthread_mutex_lock(&cable->lock);
    int result = cable_answer(cable, status, lease, steps, count);
    pthread_mutex_unlock(&cable->lock);
    return result;
}
