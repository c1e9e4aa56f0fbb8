/* A tiny Spectrum on tov's cable, built on libtovcable: it asks tov for its
 * version text (the control code SI), prints it, and then sends a remote
 * command, S, which ends tov.
 *
 *   tovcable-example ADDRESS [--threads]
 *   tov --port=unix2:PATH        (or unix:, shm:, unix4:, tcp:HOST:PORT, tcp2:, tcp4:)
 *
 * The Spectrum is a state machine of the cable's line protocol that takes
 * one step per status read of tov. Without --threads it is served one port
 * operation at a time (tovcable_next, tovcable_answer), and on versions 3 and 4 it
 * plans the bits of the frame it sends (tovcable_answer_plan); with --threads the
 * library serves tov on the main thread (tovcable_serve) and the Spectrum
 * runs on a thread of its own, as an emulator's Z80 would, with tov's port
 * operations as its clock (tovcable_wait, tovcable_pc_lines,
 * tovcable_set_lines).
 *
 * Build: cc example_peer.c $(pkg-config --cflags --libs tovcable) */
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <tovcable.h>

#define SYNC_1 0xAA
#define SYNC_2 0x55
#define CODE_SI 0x0F  /* asks for the version text */
#define CODE_NAK 0x15 /* a remote command: NAK, letter, blank */
#define FRAME_MAX 261
#define ACK_LINES (TOVCABLE_SPECTRUM_DATA | TOVCABLE_SPECTRUM_CLOCK)

enum state {
    SEND_START,      /* waits for the PC clock low, to ask for a start */
    SEND_ASKED,      /* clock up; waits for the PC's answering clock */
    SEND_BIT,        /* waits for the PC clock low, to put the next bit */
    SEND_BIT_UP,     /* bit up; waits for the PC's acknowledgement */
    RECEIVE_START,   /* waits for the PC clock high with data low */
    RECEIVE_STARTED, /* start answered; waits for the PC clock low */
    RECEIVE_BIT,     /* waits for the PC clock high with a bit */
    RECEIVE_BIT_UP,  /* bit acknowledged; waits for the PC clock low */
    DONE,
};

struct spectrum {
    enum state state;
    uint8_t lines;
    uint8_t wire[4 + FRAME_MAX]; /* the frame being sent or received */
    size_t bits, total_bits;
    int step; /* 0: ask for the version, 1: receive it, 2: send the command, 3: done */
    bool failed;
};

static void begin_send(struct spectrum* s, const uint8_t* payload, size_t length) {
    s->wire[0] = SYNC_1;
    s->wire[1] = SYNC_2;
    s->wire[2] = (uint8_t)length;
    s->wire[3] = (uint8_t)(length >> 8);
    memcpy(s->wire + 4, payload, length);
    s->bits = 0;
    s->total_bits = (4 + length) * 8;
    s->state = SEND_START;
}

static void begin_receive(struct spectrum* s) {
    memset(s->wire, 0, sizeof s->wire);
    s->bits = 0;
    s->total_bits = 4 * 8; /* the header; the length makes it more */
    s->state = RECEIVE_START;
}

/* What the Spectrum does next, once a frame is over. */
static void next_step(struct spectrum* s) {
    ++s->step;
    if (s->step == 1) {
        begin_receive(s);
    } else if (s->step == 2) {
        /* CP866 text: its Russian letters and line ends shown as '.' */
        size_t length = s->wire[2] | (size_t)s->wire[3] << 8;
        printf("version text: ");
        for (size_t i = 0; i < length; ++i) putchar(s->wire[4 + i] >= 0x20 && s->wire[4 + i] < 0x7F ? s->wire[4 + i] : '.');
        printf("\n");
        const uint8_t command[3] = {CODE_NAK, 'S', ' '};
        begin_send(s, command, sizeof command);
    } else {
        s->state = DONE;
    }
    fflush(stdout);
}

/* tov has acknowledged every bit of the command (it need not read again). */
static bool command_taken(const struct spectrum* s) {
    return s->step == 3 || (s->step == 2 && s->bits == s->total_bits);
}

/* One step, at a status read: reacts to the PC's lines and returns the
 * Spectrum's. */
static uint8_t spectrum_step(struct spectrum* s, uint8_t pc) {
    const bool clock = (pc & TOVCABLE_PC_CLOCK) != 0;
    const bool data = (pc & TOVCABLE_PC_DATA) != 0;
    switch (s->state) {
        case SEND_START:
            if (!clock) s->lines = TOVCABLE_SPECTRUM_CLOCK, s->state = SEND_ASKED;
            break;
        case SEND_ASKED:
            if (clock) s->lines = 0, s->state = SEND_BIT;
            break;
        case SEND_BIT:
            if (clock) break;
            if (s->bits == s->total_bits) {
                next_step(s);
                return spectrum_step(s, pc);
            }
            s->lines = TOVCABLE_SPECTRUM_CLOCK |
                       ((s->wire[s->bits / 8] >> (7 - s->bits % 8)) & 1 ? TOVCABLE_SPECTRUM_DATA : 0);
            s->state = SEND_BIT_UP;
            break;
        case SEND_BIT_UP:
            if (clock) s->lines = 0, ++s->bits, s->state = SEND_BIT;
            break;
        case RECEIVE_START:
            if (clock && !data) s->lines = ACK_LINES, s->state = RECEIVE_STARTED;
            break;
        case RECEIVE_STARTED:
            if (!clock) s->lines = 0, s->state = RECEIVE_BIT;
            break;
        case RECEIVE_BIT:
            if (!clock) break;
            if (data) s->wire[s->bits / 8] |= (uint8_t)(0x80 >> (s->bits % 8));
            ++s->bits;
            s->lines = ACK_LINES;
            s->state = RECEIVE_BIT_UP;
            break;
        case RECEIVE_BIT_UP:
            if (clock) break;
            s->lines = 0;
            s->state = RECEIVE_BIT;
            if (s->bits == 16 && (s->wire[0] != SYNC_1 || s->wire[1] != SYNC_2)) {
                s->failed = true;
                s->state = DONE;
            } else if (s->bits == 32) {
                size_t length = s->wire[2] | (size_t)s->wire[3] << 8;
                if (length > FRAME_MAX) s->failed = true, s->state = DONE;
                s->total_bits = (4 + length) * 8;
            }
            if (s->state == RECEIVE_BIT && s->bits == s->total_bits) next_step(s);
            break;
        case DONE:
            break;
    }
    return s->lines;
}

/* True when the Spectrum's next step waits for the PC's lines to move: its
 * lines then stay as they are, and tov may read them itself (a lease). */
static bool waits_for_pc(const struct spectrum* s, uint8_t pc) {
    const bool clock = (pc & TOVCABLE_PC_CLOCK) != 0;
    switch (s->state) {
        case SEND_ASKED:
        case SEND_BIT_UP:
        case RECEIVE_BIT:
            return !clock;
        case SEND_START:
        case SEND_BIT:
        case RECEIVE_STARTED:
        case RECEIVE_BIT_UP:
            return clock;
        case RECEIVE_START:
            return !(clock && !(pc & TOVCABLE_PC_DATA));
        case DONE:
            return true;
    }
    return false;
}

/* Version 3: while the Spectrum sends a frame, its answers to the PC's
 * next clock edges are known: each clock low gets the next bit with the
 * clock up, each clock high both lines low. The plan stops before the clock
 * low that ends the frame, where the Spectrum goes on to its next step. */
static size_t plan_sending(const struct spectrum* s, tovcable_step* steps) {
    size_t count = 0;
    size_t bits = s->bits;
    enum state state = s->state;
    while (count < TOVCABLE_PLAN_STEPS && (state == SEND_BIT || state == SEND_BIT_UP)) {
        tovcable_step* step = &steps[count];
        step->mask = TOVCABLE_PC_CLOCK;
        step->lease = TOVCABLE_FOREVER;
        if (state == SEND_BIT) {
            if (bits == s->total_bits) break;
            step->match = 0;
            step->status = TOVCABLE_SPECTRUM_CLOCK |
                           ((s->wire[bits / 8] >> (7 - bits % 8)) & 1 ? TOVCABLE_SPECTRUM_DATA : 0);
            state = SEND_BIT_UP;
        } else {
            step->match = TOVCABLE_PC_CLOCK;
            step->status = 0;
            ++bits;
            state = SEND_BIT;
        }
        ++count;
    }
    return count;
}

/* One port operation at a time, on this thread. */
static int serve_by_operations(tovcable* cable, struct spectrum* s) {
    tovcable_operation op;
    tovcable_step plan[TOVCABLE_PLAN_STEPS];
    int result;
    while ((result = tovcable_next(cable, &op, 60000)) == TOVCABLE_OK) {
        if (op.kind != TOVCABLE_READ_STATUS) continue; /* writes and leases: the PC's lines are kept for us */
        const uint8_t pc = tovcable_pc_lines(cable);
        const uint8_t lines = spectrum_step(s, pc);
        const bool waits = waits_for_pc(s, pc);
        /* A read that a plan answered is answered all the same, as a check. */
        const size_t steps = waits && !op.planned ? plan_sending(s, plan) : 0;
        tovcable_answer_plan(cable, lines, waits ? TOVCABLE_FOREVER : 0, plan, steps);
    }
    return result;
}

/* The Spectrum on a thread of its own, as an emulator's Z80: it runs up to
 * each status read that waits for it, one step per read here (an emulator
 * runs 3.5 T-states per port operation), and says how far its lines hold. */
struct z80_thread {
    tovcable* cable;
    struct spectrum* spectrum;
};

static void* run_spectrum(void* context) {
    struct z80_thread* z80 = context;
    uint64_t at;
    while (tovcable_wait(z80->cable, &at, 60000) == TOVCABLE_OK) {
        const uint8_t pc = tovcable_pc_lines(z80->cable);
        const uint8_t lines = spectrum_step(z80->spectrum, pc);
        tovcable_set_lines(z80->cable, lines, waits_for_pc(z80->spectrum, pc) ? TOVCABLE_UNTIL_PC_CHANGES : at + 1);
    }
    return NULL;
}

static int serve_by_lines(tovcable* cable, struct spectrum* s) {
    struct z80_thread z80 = {cable, s};
    pthread_t thread;
    /* Until the Spectrum has run, no read may pass it. */
    tovcable_set_lines(cable, 0, 1);
    if (pthread_create(&thread, NULL, run_spectrum, &z80) != 0) return TOVCABLE_FAILED;
    int result = tovcable_serve(cable, 60000);
    tovcable_stop(cable);
    pthread_join(thread, NULL);
    return result;
}

int main(int argc, char** argv) {
    const char* address = NULL;
    bool threads = false;
    struct spectrum spectrum = {0};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--threads") == 0)
            threads = true;
        else if (address == NULL)
            address = argv[i];
    }
    if (address == NULL) {
        fprintf(stderr, "usage: tovcable-example ADDRESS [--threads]\n");
        return 2;
    }
    char why[200];
    tovcable* cable = tovcable_listen(address, why, sizeof why);
    if (cable == NULL) {
        fprintf(stderr, "tovcable-example: %s\n", why);
        return 1;
    }
    printf("listening on %s\n", tovcable_address(cable));
    fflush(stdout);
    if (tovcable_accept(cable, 60000) != TOVCABLE_OK) {
        fprintf(stderr, "tovcable-example: %s\n", tovcable_error(cable));
        tovcable_close(cable);
        return 1;
    }
    const uint8_t ask[1] = {CODE_SI};
    begin_send(&spectrum, ask, sizeof ask);
    int result = threads ? serve_by_lines(cable, &spectrum) : serve_by_operations(cable, &spectrum);
    tovcable_stats stats;
    tovcable_get_stats(cable, &stats);
    printf("cable version %d: %llu port operations, %llu round trips, %llu under leases, %llu reads from plans\n",
           tovcable_version(cable), (unsigned long long)stats.operations, (unsigned long long)stats.round_trips,
           (unsigned long long)stats.leased, (unsigned long long)stats.planned);
    if (result == TOVCABLE_FAILED) fprintf(stderr, "tovcable-example: %s\n", tovcable_error(cable));
    const bool taken = command_taken(&spectrum) && !spectrum.failed;
    if (taken) printf("command S taken by tov\n");
    tovcable_close(cable);
    return result == TOVCABLE_ENDED && taken ? 0 : 1;
}
