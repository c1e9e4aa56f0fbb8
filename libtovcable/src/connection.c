/* Listening, accepting one tov, and the end: for a Unix-domain socket and
 * for TCP. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "cable.h"

/* Builds a cable from an address string, takes one connection on it and tears it down again.
   tovcable_listen() picks the Unix or the TCP path, and both leave a listening descriptor and a
   printable address in the cable. tovcable_accept() then trades that descriptor for the connected
   one, so it can succeed only once per cable. Failures leave their text in the cable's error line;
   while listening, refuse() copies it to the caller before the half-built cable is freed.
   tovcable_close() undoes whatever had been set up by then. */
#define UNIX_PREFIX "unix:"
#define TCP_PREFIX "tcp:"
#define LOOPBACK "127.0.0.1"
/* A wait that a signal interrupts goes on; so often at most. */
#define EINTR_LIMIT 1000

/* Text beyond the buffer is cut off, and the line stays terminated. The arguments must not point
   into cable->error, since it is being overwritten while they are read. No lock is taken. */
int cable_fail(tovcable* cable, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(cable->error, sizeof cable->error, format, args);
    va_end(args);
    return TOVCABLE_FAILED;
}

/* The copy has to come before tovcable_close(), which frees the cable and the error line with it. */
static tovcable* refuse(tovcable* cable, char* why, size_t why_size) {
    if (why != NULL && why_size != 0) snprintf(why, why_size, "%s", cable->error);
    tovcable_close(cable);
    return NULL;
}

/* The kernel's device number as the socket diagnostics give it (major in
 * the top 12 bits, minor in the low 20) against stat's. */
static bool same_device(uint32_t kernel, dev_t user) {
    /* For example, 0x00800002 from the kernel is major 8, minor 2. */
    return (kernel >> 20) == major(user) && (kernel & 0xFFFFFu) == minor(user);
}

/* Reads the diagnostics' answers: 1 when one of the sockets is bound to
 * `st`'s file, 0 when none is, -1 when the answer breaks off. */
static int diag_find(int fd, const struct stat* st) {
    /* An array of long rather than of bytes, so that the netlink headers read in place are
       aligned. */
    long buffer[2048];
    /* A dump may arrive as many datagrams, each with several messages, and ends with NLMSG_DONE.
       The bound keeps the loop finite; interrupted reads count towards it, and running out gives
       -1. */
    for (int reads = 0; reads < 100000; ++reads) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        size_t left = (size_t)n;
        for (struct nlmsghdr* h = (struct nlmsghdr*)buffer; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) return -1;
            const struct unix_diag_msg* message = NLMSG_DATA(h);
            /* What is left of the message after its header and fixed part is the length of the
               attribute list. */
            size_t attributes = h->nlmsg_len - NLMSG_LENGTH(sizeof *message);
            for (struct rtattr* a = (struct rtattr*)(message + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
                if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(struct unix_diag_vfs)) continue;
                struct unix_diag_vfs vfs;
                memcpy(&vfs, RTA_DATA(a), sizeof vfs);
                /* An inode number is unique only within its file system, so the device must match
                   as well. */
                if (vfs.udiag_vfs_ino == st->st_ino && same_device(vfs.udiag_vfs_dev, st->st_dev)) return 1;
            }
        }
    }
    return -1;
}

/* Whether a socket listens at the socket file with `st`'s inode: 1 when
 * one does, 0 when none does (the file was left by a peer that has gone),
 * -1 when the kernel cannot say. It asks the kernel's socket diagnostics
 * for the listening Unix-domain sockets and the files they are bound to: a
 * connection would be taken for a tov's by a live peer, and a lock beside
 * the socket would not say whether the socket is the lock holder's. */
static int socket_file_listens(const struct stat* st) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    /* The request goes out as one block, the netlink header directly followed by the question, and
       nlmsg_len covers both. */
    struct {
        struct nlmsghdr header;
        struct unix_diag_req ask;
    } request;
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.ask.sdiag_family = AF_UNIX;
    /* A bit mask of states, in which Unix-domain sockets use TCP's state numbers. Only listening
       sockets are listed, so a peer that has accepted its tov and closed its listener does not
       count. */
    request.ask.udiag_states = 1u << TCP_LISTEN;
    /* Without this the answers would lack the UNIX_DIAG_VFS attribute, the one that diag_find()
       compares. */
    request.ask.udiag_show = UDIAG_SHOW_VFS;
    int found = -1;
    if (send(fd, &request, sizeof request, 0) == (ssize_t)sizeof request) found = diag_find(fd, st);
    close(fd);
    return found;
}

static int listen_unix(tovcable* cable, const char* path) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path[0] == '\0') return cable_fail(cable, "no socket path given");
    /* Equality is refused too, because the terminating zero needs the last byte; the memcpy()
       below relies on this check. */
    if (strlen(path) >= sizeof address.sun_path)
        return cable_fail(cable, "%s: the socket path is longer than %zu bytes", path, sizeof address.sun_path - 1);
    struct stat st;
    /* lstat() looks at the name itself: a symbolic link is no socket and is refused, even when it
       points to one. */
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return cable_fail(cable, "%s: a file that is not a socket is in the way", path);
        /* Only a definite 1 refuses the address; with 0 or -1 the file is replaced. */
        if (socket_file_listens(&st) == 1)
            return cable_fail(cable, "%s: another peer listens on this socket (one peer per socket)", path);
        /* Left by a peer that has gone, or whose tov has come: replaced. */
        unlink(path);
    }
    memcpy(address.sun_path, path, strlen(path) + 1);
    cable->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (cable->listen_fd < 0) return cable_fail(cable, "socket: %s", strerror(errno));
    if (bind(cable->listen_fd, (const struct sockaddr*)&address, sizeof address) != 0 ||
        listen(cable->listen_fd, 1) != 0)
        return cable_fail(cable, "%s: %s", path, strerror(errno));
    /* Recorded only after bind() and listen() have succeeded. When bind() fails, tovcable_close()
       thus has no path to remove. */
    snprintf(cable->unix_path, sizeof cable->unix_path, "%s", path);
    /* The inode and device identify the file just created; tovcable_close() compares them before
       it unlinks. */
    if (lstat(path, &st) == 0) cable->unix_file = st;
    snprintf(cable->address, sizeof cable->address, UNIX_PREFIX "%s", path);
    return TOVCABLE_OK;
}

/* "PORT", "ADDR:PORT" or "[V6ADDR]:PORT" into a host and a port. */
static int split_tcp(tovcable* cable, const char* text, char* host, size_t host_size, char* port, size_t port_size) {
    /* The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:4000"
       gives the host "::1" and the port "4000". */
    const char* colon = strrchr(text, ':');
    const char* port_text = colon == NULL ? text : colon + 1;
    size_t host_length = colon == NULL ? 0 : (size_t)(colon - text);
    const char* host_text = text;
    if (host_length >= 2 && text[0] == '[' && text[host_length - 1] == ']') {
        host_text = text + 1;
        host_length -= 2;
    }
    char* end = NULL;
    /* An empty port becomes -1 without calling strtol(), which leaves `end` NULL. The range test
       below comes first and so keeps `*end` from being evaluated. */
    long number = port_text[0] == '\0' ? -1 : strtol(port_text, &end, 10);
    if (number < 0 || number > 65535 || *end != '\0' || host_length >= host_size || strlen(port_text) >= port_size)
        return cable_fail(cable, "tcp:%s: give a port from 0 to 65535, as tcp:PORT or tcp:ADDR:PORT", text);
    /* Without a host the cable is reachable from this machine only; other interfaces must be asked
       for by address. */
    if (host_length == 0) {
        snprintf(host, host_size, LOOPBACK);
    } else {
        memcpy(host, host_text, host_length);
        host[host_length] = '\0';
    }
    snprintf(port, port_size, "%s", port_text);
    return TOVCABLE_OK;
}

static int listen_tcp(tovcable* cable, const char* text) {
    char host[ADDRESS_BYTES], port[16];
    if (split_tcp(cable, text, host, sizeof host, port, sizeof port) != TOVCABLE_OK) return TOVCABLE_FAILED;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    /* Numeric host and port only, so no name lookup can delay the call. */
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo* found = NULL;
    int error = getaddrinfo(host, port, &hints, &found);
    if (error != 0) return cable_fail(cable, "tcp:%s: %s is no IP address (%s)", text, host, gai_strerror(error));
    cable->listen_fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    /* Lets a restarted peer bind its port again while connections of the earlier run linger in
       TIME_WAIT. */
    int on = 1;
    if (cable->listen_fd < 0 || setsockopt(cable->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(cable->listen_fd, found->ai_addr, found->ai_addrlen) != 0 || listen(cable->listen_fd, 1) != 0) {
        freeaddrinfo(found);
        return cable_fail(cable, "tcp:%s: %s", text, strerror(errno));
    }
    freeaddrinfo(found);
    struct sockaddr_storage bound;
    socklen_t size = sizeof bound;
    char shown[INET6_ADDRSTRLEN] = "";
    unsigned bound_port = 0;
    /* Asks the socket rather than repeating the request: for port 0 only the kernel knows which
       port was taken. */
    getsockname(cable->listen_fd, (struct sockaddr*)&bound, &size);
    if (bound.ss_family == AF_INET6) {
        const struct sockaddr_in6* six = (const struct sockaddr_in6*)&bound;
        inet_ntop(AF_INET6, &six->sin6_addr, shown, sizeof shown);
        bound_port = ntohs(six->sin6_port);
        /* The brackets keep the address in the form that split_tcp() takes. */
        snprintf(cable->address, sizeof cable->address, TCP_PREFIX "[%s]:%u", shown, bound_port);
    } else {
        const struct sockaddr_in* four = (const struct sockaddr_in*)&bound;
        inet_ntop(AF_INET, &four->sin_addr, shown, sizeof shown);
        bound_port = ntohs(four->sin_port);
        snprintf(cable->address, sizeof cable->address, TCP_PREFIX "%s:%u", shown, bound_port);
    }
    cable->tcp = true;
    return TOVCABLE_OK;
}

tovcable* tovcable_listen(const char* address, char* why, size_t why_size) {
    tovcable* cable = calloc(1, sizeof *cable);
    if (cable == NULL) {
        if (why != NULL && why_size != 0) snprintf(why, why_size, "out of memory");
        return NULL;
    }
    /* 0 is a valid descriptor, so the zeroes from calloc() would make tovcable_close() close one
       that is not the cable's. */
    cable->listen_fd = -1;
    cable->fd = -1;
    cable->answering = true;
    cable->socket_timeout_ms = -1;
    /* UINT64_MAX stands for no waiting read; 0 would tell tovcable_wait() that operation 0 waits. */
    cable->waiting_at = UINT64_MAX;
    /* Set up before anything can fail, because refuse() ends in tovcable_close(), which destroys
       both. */
    pthread_mutex_init(&cable->lock, NULL);
    pthread_cond_init(&cable->changed, NULL);
    if (address == NULL) address = "";
    int result;
    if (strncmp(address, TCP_PREFIX, strlen(TCP_PREFIX)) == 0)
        result = listen_tcp(cable, address + strlen(TCP_PREFIX));
    else if (strncmp(address, UNIX_PREFIX, strlen(UNIX_PREFIX)) == 0)
        result = listen_unix(cable, address + strlen(UNIX_PREFIX));
    else
        result = listen_unix(cable, address);
    return result == TOVCABLE_OK ? cable : refuse(cable, why, why_size);
}

const char* tovcable_address(const tovcable* cable) { return cable->address; }

/* The monotonic clock, so that setting the system time neither shortens nor stretches a wait. */
static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int tovcable_accept(tovcable* cable, int timeout_ms) {
    if (cable->listen_fd < 0) return cable_fail(cable, "the cable listens no more");
    const long long begun = now_ms();
    for (int attempt = 0; attempt < EINTR_LIMIT; ++attempt) {
        int left = -1;
        if (timeout_ms >= 0) {
            /* Worked out afresh on each attempt, so interruptions do not extend the limit: of 5000
               ms, a signal after 1200 ms leaves 3800 for the next poll(). */
            long long rest = timeout_ms - (now_ms() - begun);
            if (rest <= 0) break;
            left = (int)rest;
        }
        struct pollfd p = {cable->listen_fd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cable_fail(cable, "poll: %s", strerror(errno));
        if (n == 0) break;
        cable->fd = accept4(cable->listen_fd, NULL, NULL, SOCK_CLOEXEC);
        if (cable->fd >= 0) {
            /* One tov at a time: a second one that connects now is refused,
             * and one already waiting in the backlog is reset. */
            close(cable->listen_fd);
            cable->listen_fd = -1;
            if (cable->tcp) {
                int on = 1;
                /* Sends small messages at once instead of holding them back to be merged, which
                   would slow each round trip. The result is not checked, as the cable works
                   without the option too. */
                setsockopt(cable->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            return TOVCABLE_OK;
        }
        /* A connection that was dropped before it could be accepted is not tov's failure to come:
           the loop waits on for the rest of the time. */
        if (errno != EINTR && errno != ECONNABORTED) return cable_fail(cable, "accept: %s", strerror(errno));
    }
    /* Called for the error line alone; its TOVCABLE_FAILED is dropped in favour of the time-out. */
    cable_fail(cable, "tov did not connect within %d s", timeout_ms / 1000);
    return TOVCABLE_TIMEOUT;
}

int tovcable_version(const tovcable* cable) {
    /* The const is cast away because locking changes the mutex. The lock is needed as the version
       is shared with the emulator's thread. */
    tovcable* shared = (tovcable*)cable;
    pthread_mutex_lock(&shared->lock);
    int version = shared->version;
    pthread_mutex_unlock(&shared->lock);
    return version;
}

/* Points into the cable: the text changes with the next cable_fail() and is gone after
   tovcable_close(). */
const char* tovcable_error(const tovcable* cable) { return cable->error; }

/* Also takes a cable whose listening failed halfway, hence the test before each step. No other
   thread may still be using the cable, since its lock and its memory go here. */
void tovcable_close(tovcable* cable) {
    if (cable == NULL) return;
    if (cable->fd >= 0) close(cable->fd);
    if (cable->listen_fd >= 0) close(cable->listen_fd);
    /* Only its own socket file: another peer may have replaced it since
       this one's tov came. */
    struct stat st;
    if (cable->unix_path[0] != '\0' && lstat(cable->unix_path, &st) == 0 && st.st_ino == cable->unix_file.st_ino &&
        st.st_dev == cable->unix_file.st_dev)
        unlink(cable->unix_path);
    ring_unmap(&cable->ring);
    pthread_cond_destroy(&cable->changed);
    pthread_mutex_destroy(&cable->lock);
    free(cable);
}
