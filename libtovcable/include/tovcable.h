/* libtovcable: the Spectrum's end of tov's virtual cable, for emulators and
 * other programs that play the Spectrum against tov.
 *
 * The library listens on a Unix-domain socket or a TCP port, accepts one tov,
 * and speaks the four versions of the cable that tov may choose:
 * version 1 (tov --port=unix:PATH or tcp:HOST:PORT), version 2 with leases
 * (unix2:, tcp2:), version 3 on shared memory (shm:PATH) and version 4,
 * plans on the socket (unix4:, tcp4:).
 * docs/virtual-cable.md in tov's documents is the cable's contract; libtovcable(3)
 * explains this interface.
 *
 * Two ways to serve tov:
 *
 *   One port operation at a time, on one thread: tovcable_next() hands over
 *   each of tov's operations in order (a write of the data or control
 *   register, a status read, the operations tov did under a lease), and each
 *   status read is answered with tovcable_answer(), with a lease or without.
 *   A peer that steps a state machine on tov's operations works this way.
 *
 *   The lines, for an emulator whose Z80 runs on a thread of its own:
 *   tovcable_serve() answers tov on the cable's thread from the lines that
 *   the emulator's thread sets with tovcable_set_lines(), which reads the
 *   PC's lines with tovcable_pc_lines(). Either the lines are a real cable's
 *   (each read gets the lines as they are) or tov's operations are the
 *   emulator's clock (tovcable_wait(): each read waits until the emulator has
 *   run as far).
 *
 * Every function returns at once unless it says that it waits.
 */
#ifndef TOVCABLE_H
#define TOVCABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The status register's two lines that tov reads (a set bit: the line is
 * high), and the data register's two that tov writes. */
#define TOVCABLE_SPECTRUM_DATA 0x08u
#define TOVCABLE_SPECTRUM_CLOCK 0x20u
#define TOVCABLE_PC_DATA 0x01u
#define TOVCABLE_PC_CLOCK 0x02u

/* A lease without end: the status stays as it is for as long as tov keeps
 * its lines. */
#define TOVCABLE_FOREVER 0xFFFFFFFFu

/* Results. */
#define TOVCABLE_OK 0
#define TOVCABLE_TIMEOUT 1 /* the time limit passed with nothing to do */
#define TOVCABLE_ENDED 2   /* tov has ended the session (or tovcable_stop) */
#define TOVCABLE_FAILED (-1) /* see tovcable_error() */

typedef struct tovcable tovcable;

/* ---- The connection ---------------------------------------------------- */

/* Listens at `address`:
 *   "unix:PATH" or a PATH: a Unix-domain socket (a stale socket file there is
 *     replaced; any other file is left alone and refused);
 *   "tcp:PORT": TCP on the loopback address 127.0.0.1;
 *   "tcp:ADDR:PORT": TCP on ADDR (an IPv4 or IPv6 address, [::1] with
 *     brackets, or 0.0.0.0 for every interface).
 * PORT 0 takes a free port: tovcable_address() says which.
 * Returns the cable, or NULL with the reason in `why` (`why_size` bytes, may
 * be 0). */
tovcable* tovcable_listen(const char* address, char* why, size_t why_size);

/* The address as it listens, with the port that was taken:
 * "unix:PATH" or "tcp:127.0.0.1:40123". */
const char* tovcable_address(const tovcable* cable);

/* Waits up to `timeout_ms` (< 0: without limit) for tov to connect.
 * TOVCABLE_OK, TOVCABLE_TIMEOUT or TOVCABLE_FAILED. From then on the cable
 * listens no more: a second tov is refused, and tov never reconnects. */
int tovcable_accept(tovcable* cable, int timeout_ms);

/* 0 until tov's first message has come, then 1, 2, 3 or 4. */
int tovcable_version(const tovcable* cable);

/* Why the last call failed, or the session broke (a malformed message, a
 * lease report beyond the lease): one line, without a newline. "" if none.
 * The cable's thread (the one that calls tovcable_next or tovcable_serve). */
const char* tovcable_error(const tovcable* cable);

/* Closes the connection, removes the socket file and frees the cable. */
void tovcable_close(tovcable* cable);

/* ---- One port operation at a time -------------------------------------- */

enum tovcable_kind {
    TOVCABLE_WRITE_DATA = 1,    /* value: the new data register (the PC's lines) */
    TOVCABLE_WRITE_CONTROL = 2, /* value: the control register */
    TOVCABLE_READ_STATUS = 3,   /* answer it with tovcable_answer() */
    TOVCABLE_LEASED = 4         /* reads, writes: what tov did under the last lease */
};

/* Version 3: a step of a plan (tovcable_answer_plan). When tov next writes a
 * new value v to the data register with (v & mask) == match, within the
 * lease it holds, and its very next operation is a status read, that read
 * gives `status`, and `lease` further port operations after it keep it, as
 * a lease does (anything else first ends the plan). */
typedef struct tovcable_step {
    uint8_t mask;
    uint8_t match;
    uint8_t status;
    uint32_t lease;
} tovcable_step;

/* The most steps a plan may have. */
#define TOVCABLE_PLAN_STEPS 64u

typedef struct tovcable_operation {
    enum tovcable_kind kind;
    uint8_t value;
    uint32_t reads;  /* TOVCABLE_LEASED: status reads tov answered itself */
    uint32_t writes; /* TOVCABLE_LEASED: data writes of the value it wrote last */
    uint64_t clock;  /* tov's port operations before this one */
    /* TOVCABLE_READ_STATUS: 1 when tov took the answer from a plan, and the
     * answer given only checks it; 0 when tov waits for it. */
    int planned;
} tovcable_operation;

/* Takes tov's next operation, waiting up to `timeout_ms` (< 0: without
 * limit) for it. Answers given since the last call go out before it waits,
 * within the same limit (a tov that takes no answers gives
 * TOVCABLE_TIMEOUT, and the rest goes out at the next call).
 * TOVCABLE_OK, TOVCABLE_TIMEOUT, TOVCABLE_ENDED (tov has closed its end;
 * every operation it sent before came first) or TOVCABLE_FAILED.
 * A TOVCABLE_LEASED operation stands for reads + writes operations, during
 * which the status stayed as answered and the PC's lines as they were. */
int tovcable_next(tovcable* cable, tovcable_operation* operation, int timeout_ms);

/* 1 while the session waits on tov: an answer that tov has not taken yet,
 * or tov's next message, which is due because no lease of the peer's covers
 * its silence; 0 while tov may rest under a lease the peer granted (for as
 * long as it likes: a resting tov sends nothing). A peer that gives up on a
 * silent tov counts only the time in which this is 1. The cable's thread. */
int tovcable_tov_owes(const tovcable* cable);

/* Answers the status read that tovcable_next() gave last: `status` is the
 * status register (TOVCABLE_SPECTRUM_DATA, TOVCABLE_SPECTRUM_CLOCK), and
 * `lease` (version 2 and 3; ignored on version 1) the number of further port
 * operations for which it promises that every read would give `status`, as
 * long as tov writes the data register only with the value it wrote last
 * and the control register not at all. 0 is always right;
 * TOVCABLE_FOREVER lasts until tov's lines change. TOVCABLE_OK, or
 * TOVCABLE_FAILED when no read waits for an answer. */
int tovcable_answer(tovcable* cable, uint8_t status, uint32_t lease);

/* The same with a plan (versions 3 and 4; ignored, as for a read that a plan
 * answered, on the others): `count` steps (at most TOVCABLE_PLAN_STEPS), for
 * tov's next new data values in turn. The first step's write falls within
 * `lease`, each later one's within the lease of the step before. tov goes
 * through the plan without a round trip as long as its writes match it, and
 * reports each step it took: tovcable_next() then hands over its operations
 * as if they had come one by one, the write, the read that the plan
 * answered (`planned` set) and what it did under the step's lease. Answer
 * that read as usual: an answer with another status than the plan's, or a
 * shorter lease than tov used, breaks the session (TOVCABLE_FAILED). A peer
 * that steps a state machine plans by running a copy of it ahead, along the
 * lines tov will write if the transfer goes on; a step that depends on a
 * value tov has yet to send, or on a fault, ends the plan before it. */
int tovcable_answer_plan(tovcable* cable, uint8_t status, uint32_t lease, const tovcable_step* steps, size_t count);

/* ---- The lines, for an emulator on another thread ---------------------- */

/* Serves tov on the calling thread until the session ends: applies each
 * write, and answers each status read from the lines of tovcable_set_lines().
 * Gives up after `silence_ms` (< 0: never) without a message from tov.
 * TOVCABLE_ENDED (tov has gone, or tovcable_stop()), TOVCABLE_TIMEOUT or
 * TOVCABLE_FAILED. */
int tovcable_serve(tovcable* cable, int silence_ms);

/* Until the session's first tovcable_set_lines(), both Spectrum lines are
 * low, and every read is answered at once. */
#define TOVCABLE_NOW 0u
#define TOVCABLE_UNTIL_PC_CHANGES UINT64_MAX

/* Sets the Spectrum's lines (the status register) from any thread.
 *   until == TOVCABLE_NOW: a real cable: every read gets `status` at once,
 *     without a lease, until the next call.
 *   Otherwise tov's port operations are the emulator's clock, and `until`
 *   says how far the emulator has run with these lines:
 *   until == TOVCABLE_UNTIL_PC_CHANGES: until tov writes a new value to the
 *     data register (the Spectrum waits for the PC's lines to move);
 *   until > tovcable_clock(): up to tov's operation `until` (exclusive).
 *   A read within that span gets `status` with a lease to its end; a read
 *   beyond it waits for the emulator's next call (see tovcable_wait()). */
void tovcable_set_lines(tovcable* cable, uint8_t status, uint64_t until);

/* The PC's data register as tov wrote it last (TOVCABLE_PC_DATA,
 * TOVCABLE_PC_CLOCK); 0 before its first write. Any thread. */
uint8_t tovcable_pc_lines(tovcable* cable);

/* tov's port operations so far, those under leases included. Any thread. */
uint64_t tovcable_clock(tovcable* cable);

/* Waits (any thread) up to `timeout_ms` (< 0: without limit) until a status
 * read of tov waits for the emulator, that is, for a tovcable_set_lines()
 * with `until` beyond it; `at` receives the read's operation number.
 * TOVCABLE_OK, TOVCABLE_TIMEOUT or TOVCABLE_ENDED (the session is over). */
int tovcable_wait(tovcable* cable, uint64_t* at, int timeout_ms);

/* Makes tovcable_serve() and tovcable_wait() return TOVCABLE_ENDED (any
 * thread; an emulator that quits calls it). */
void tovcable_stop(tovcable* cable);

/* ---- Counts ------------------------------------------------------------ */

typedef struct tovcable_stats {
    uint64_t messages;     /* tov's messages, the opening one included */
    uint64_t operations;   /* port operations, those under leases included */
    uint64_t status_reads; /* those under leases included */
    uint64_t round_trips;  /* status reads answered by the peer */
    uint64_t leases;       /* answers that granted a lease */
    uint64_t leased;       /* operations tov reported under leases */
    uint64_t planned;      /* status reads that tov took from plans */
} tovcable_stats;

/* Any thread. */
void tovcable_get_stats(tovcable* cable, tovcable_stats* stats);

#ifdef __cplusplus
}
#endif

#endif
