/* The PC's side of the line protocol, step for step as tov keeps it on a
 * parallel port, with the PC's data and clock on PD6 and PD7 (Arduino D6,
 * D7) and the peer's data and clock on PD4 and PD5 (D4, D5).
 *
 * The hot paths (the clock waits, a bit either way, a listen poll) are
 * written so that the code between two port operations fits in the
 * microsecond that pacing puts between them: the time kept in a register,
 * no calls, no variable shifts, and the value to write ready before the
 * wait for its microsecond. So the board answers an edge of the Spectrum's
 * within one to two microseconds, as a PC on a parallel port does. */
#include "line.h"

#include <avr/interrupt.h>
#include <avr/io.h>

#include "bridge_protocol.h"

#define OUT_DATA _BV(PD6)
#define OUT_CLOCK _BV(PD7)
#define IN_DATA _BV(PD4)
#define IN_CLOCK _BV(PD5)
/* Timer 0 counts CPU cycles: 16 of them are one port operation's microsecond. */
#define CYCLES_PER_OPERATION 16

static uint8_t last_tick; /* timer 0 at the last operation */
static uint8_t start_seen;
static uint8_t last_pins; /* the peer's lines at the last listen poll's read */

/* Only wakes the board: the listen loop looks at the lines itself. The
 * interrupt is on only while the board sleeps (line_wake_on_change), so
 * that it never stands between an edge of the Spectrum's and the answer. */
ISR(PCINT2_vect, ISR_NAKED) { reti(); }

void line_wake_on_change(uint8_t on) {
    if (on) {
        PCMSK2 = _BV(PCINT20) | _BV(PCINT21);
        PCIFR = _BV(PCIF2);
        PCICR |= _BV(PCIE2);
    } else {
        PCICR &= (uint8_t)~_BV(PCIE2);
    }
}

uint8_t line_unchanged(void) { return (PIND & (IN_DATA | IN_CLOCK)) == last_pins; }

void line_init(void) {
    PORTD = (uint8_t)((PORTD & ~(OUT_DATA | OUT_CLOCK)) | IN_DATA | IN_CLOCK); /* pull-ups on the inputs */
    DDRD = (uint8_t)((DDRD | OUT_DATA | OUT_CLOCK) & ~(IN_DATA | IN_CLOCK));
    TCCR0A = 0;
    TCCR0B = _BV(CS00);
    last_tick = TCNT0;
    start_seen = 0;
}

/* A port operation at least a microsecond (16 cycles) after the last:
 * what one access to a PC's parallel port takes. `t` is timer 0, which
 * counts CPU cycles, as read right after the last operation; after a
 * longer pause (an interrupt, an answer sent between operations) the next
 * one does not wait. In assembly, so that the operation comes four cycles
 * after the timer's last reading and its own reading one cycle after it,
 * whatever the code around them: two operations are then never closer
 * than the 16 cycles, an interrupt anywhere only moves them apart, and
 * where the code between them is short they are 16 to 20 cycles apart
 * (the wait looks every five cycles). */
#define PACED(t, op, ...)                                                      \
    do {                                                                       \
        uint8_t gap_;                                                          \
        __asm__ volatile("1: in %[gap], %[tcnt]\n\t"                           \
                         "sub %[gap], %[tick]\n\t"                             \
                         "cpi %[gap], %[cycles]-5\n\t"                         \
                         "brlo 1b\n\t" op "\n\t"                               \
                         "in %[tick], %[tcnt]"                                 \
                         : [tick] "+r"(t), [gap] "=&d"(gap_), __VA_ARGS__);   \
    } while (0)

/* The peer's lines, read at the operation's microsecond. */
#define READ(t, into) \
    PACED(t, "in %[pins], %[pind]", [pins] "=r"(into) : [tcnt] "I"(_SFR_IO_ADDR(TCNT0)), \
          [cycles] "M"(CYCLES_PER_OPERATION), [pind] "I"(_SFR_IO_ADDR(PIND)))

/* The PC's lines on PD7 (clock) and PD6 (data); the inputs keep their pull-ups. */
#define LINES_LOW (IN_DATA | IN_CLOCK)
#define LINES_CLOCK (IN_DATA | IN_CLOCK | OUT_CLOCK)
#define LINES_BOTH (IN_DATA | IN_CLOCK | OUT_CLOCK | OUT_DATA)

/* PORTD := v at the operation's microsecond. */
#define WRITE(t, v)                                                                                       \
    do {                                                                                                  \
        uint8_t w_ = (v);                                                                                 \
        PACED(t, "out %[portd], %[value]", [value] "+r"(w_) : [tcnt] "I"(_SFR_IO_ADDR(TCNT0)),          \
              [cycles] "M"(CYCLES_PER_OPERATION), [portd] "I"(_SFR_IO_ADDR(PORTD)));                      \
    } while (0)

/* The clock waits: up to POLL_LIMIT status reads, one a microsecond; 0 as
 * soon as one finds the peer's clock at `level` (0 or IN_CLOCK), else 1. */
#define AWAIT_CLOCK(t, level, timed_out)                 \
    do {                                                 \
        uint16_t reads_ = POLL_LIMIT;                    \
        (timed_out) = 1;                                 \
        do {                                             \
            uint8_t pins_;                               \
            READ(t, pins_);                              \
            if ((pins_ & IN_CLOCK) == (level)) {         \
                (timed_out) = 0;                         \
                break;                                   \
            }                                            \
        } while (--reads_ != 0);                         \
    } while (0)

uint8_t line_status(void) {
    uint8_t now;
    READ(last_tick, now);
    return (uint8_t)(((now & IN_DATA) ? BRIDGE_STATUS_PEER_DATA : 0) | ((now & IN_CLOCK) ? BRIDGE_STATUS_PEER_CLOCK : 0));
}

void line_write(uint8_t value) { WRITE(last_tick, (uint8_t)(LINES_LOW | (uint8_t)((value & 3) << 6))); }

/* One listen poll at `tick`: reads, and a write where the lines call for one. */
#define LISTEN_POLL(tick, result)                        \
    do {                                                 \
        uint8_t now_;                                    \
        (result) = 0;                                    \
        READ(tick, now_);                                \
        now_ &= IN_DATA | IN_CLOCK;                      \
        if (now_ == IN_CLOCK) {                          \
            WRITE(tick, LINES_CLOCK);                    \
            start_seen = 1;                              \
        } else {                                         \
            READ(tick, now_);                            \
            now_ &= IN_DATA | IN_CLOCK;                  \
            if (now_ == 0) {                             \
                WRITE(tick, LINES_LOW);                  \
                if (start_seen == 1) {                   \
                    start_seen = 0;                      \
                    (result) = 1;                        \
                }                                        \
            }                                            \
        }                                                \
        last_pins = now_;                                \
    } while (0)

uint8_t listen_for_start(void) {
    uint8_t tick = last_tick;
    uint8_t started;
    LISTEN_POLL(tick, started);
    last_tick = tick;
    return started;
}

uint8_t start_answered(void) { return start_seen; }

static uint8_t send_start(void) {
    uint8_t tick = last_tick;
    uint8_t timed_out;
    AWAIT_CLOCK(tick, 0, timed_out);
    if (timed_out == 0) {
        WRITE(tick, LINES_CLOCK);
        AWAIT_CLOCK(tick, IN_CLOCK, timed_out);
        WRITE(tick, LINES_LOW);
    }
    last_tick = tick;
    return timed_out;
}

static uint8_t send_byte(uint8_t value) {
    uint8_t tick = last_tick;
    uint8_t timed_out = 0;
    for (uint8_t bit = 0; bit < 8 && timed_out == 0; ++bit) {
        const uint8_t lines = (value & 0x80) ? LINES_BOTH : LINES_CLOCK;
        value = (uint8_t)(value << 1);
        AWAIT_CLOCK(tick, 0, timed_out);
        if (timed_out != 0) break;
        WRITE(tick, lines);
        AWAIT_CLOCK(tick, IN_CLOCK, timed_out);
        WRITE(tick, LINES_LOW);
    }
    last_tick = tick;
    return timed_out;
}

uint8_t receive_byte(uint8_t *out) {
    uint8_t tick = last_tick;
    uint8_t byte = 0;
    uint8_t timed_out = 0;
    for (uint8_t bit = 0; bit < 8 && timed_out == 0; ++bit) {
        AWAIT_CLOCK(tick, IN_CLOCK, timed_out);
        if (timed_out != 0) break;
        uint8_t now;
        READ(tick, now); /* the data bit: a read of its own, after the clock was seen */
        byte = (uint8_t)(byte << 1);
        if (now & IN_DATA) byte |= 1;
        WRITE(tick, LINES_CLOCK);
        AWAIT_CLOCK(tick, 0, timed_out);
        WRITE(tick, LINES_LOW);
    }
    last_tick = tick;
    *out = byte;
    return timed_out;
}

uint8_t receive_header(uint16_t *out_length) {
    uint8_t b = 0;
    if (receive_byte(&b) != 0 || b != 0xAA) return 0;
    if (receive_byte(&b) != 0 || b != 0x55) return 0;
    if (receive_byte(&b) != 0) return 0;
    uint16_t length = b;
    if (receive_byte(&b) != 0) return 0;
    length = (uint16_t)(length + (uint16_t)b * 256);
    if (length > MAX_FRAME) return 0;
    *out_length = length;
    return 1;
}

static uint8_t receive_rest(uint8_t *payload, uint16_t *out_length) {
    uint16_t length = 0;
    if (!receive_header(&length)) return 0;
    for (uint16_t i = 0; i < length; ++i) {
        if (receive_byte(&payload[i]) != 0) return 0;
    }
    payload[length] = 0;
    *out_length = length;
    return 1;
}

/* 3n cycles, n at least 1 (a count in `tmp`). */
#define DELAY(n) "ldi %[tmp], " #n "\n\t3: dec %[tmp]\n\tbrne 3b\n\t"

/* The listen window, the hot path of a drain and of every receive
 * attempt, counted cycle by cycle so that each of its port operations
 * comes exactly 16 cycles after the one before, whichever way a poll goes
 * (the cycle of each operation within a poll is in the comments); the
 * first waits for its microsecond on the timer. A poll: a read; with the
 * peer's clock high and its data low, the PC's clock up (the request
 * answered); else a second read, and with both lines low the PC's lines
 * low, which completes a start whose request was answered. */
uint8_t await_start(void) {
    uint8_t tick = last_tick;
    uint8_t seen = start_seen;
    uint8_t polls = START_POLLS;
    uint8_t started = 0;
    uint8_t pins;
    uint8_t tmp;
    __asm__ volatile(
        "1: in %[tmp], %[tcnt]\n\t"
        "sub %[tmp], %[tick]\n\t"
        "cpi %[tmp], %[cycles]-5\n\t"
        "brlo 1b\n\t"
        "2: in %[pins], %[pind]\n\t" /* 0: the first read */
        "andi %[pins], %[both]\n\t"
        "cpi %[pins], %[clk]\n\t"
        "brne 4f\n\t" DELAY(4)       /* 4 to 15 */
        "out %[portd], %[clock]\n\t" /* 16: the request answered */
        "ldi %[seen], 1\n\t" DELAY(3) "nop\n\tnop\n\t"
        "dec %[polls]\n\t"
        "brne 2b\n\t" /* 32: the next poll */
        "rjmp 9f\n\t"
        "4: " DELAY(3) "nop\n\tnop\n\t" /* 5 to 15 */
        "in %[pins], %[pind]\n\t"       /* 16: the second read */
        "andi %[pins], %[both]\n\t"
        "brne 5f\n\t" DELAY(4) "nop\n\t" /* 19 to 31 */
        "out %[portd], %[low]\n\t"      /* 32: both lines low */
        "cpi %[seen], 1\n\t"
        "breq 6f\n\t" DELAY(3) "nop\n\t" /* 35 to 44 */
        "dec %[polls]\n\t"
        "brne 2b\n\t" /* 48: the next poll */
        "rjmp 9f\n\t"
        "5: " DELAY(3) /* 20 to 28 */
        "dec %[polls]\n\t"
        "brne 2b\n\t" /* 32: the next poll */
        "rjmp 9f\n\t"
        "6: clr %[seen]\n\t" /* the start is complete */
        "ldi %[started], 1\n\t"
        "9: in %[tick], %[tcnt]"
        : [tick] "+r"(tick), [seen] "+d"(seen), [polls] "+r"(polls), [started] "+d"(started), [pins] "=&d"(pins),
          [tmp] "=&d"(tmp)
        : [low] "r"((uint8_t)LINES_LOW), [clock] "r"((uint8_t)LINES_CLOCK), [tcnt] "I"(_SFR_IO_ADDR(TCNT0)),
          [pind] "I"(_SFR_IO_ADDR(PIND)), [portd] "I"(_SFR_IO_ADDR(PORTD)), [cycles] "M"(CYCLES_PER_OPERATION),
          [both] "M"(IN_DATA | IN_CLOCK), [clk] "M"(IN_CLOCK));
    last_tick = tick;
    start_seen = seen;
    last_pins = pins;
    return started;
}

uint8_t receive_frame(uint8_t *payload, uint16_t *length) { return await_start() ? receive_rest(payload, length) : 0; }

uint8_t send_frame(const uint8_t *payload, uint16_t length) {
    if (send_start() != 0) return 1;
    if (send_byte(0xAA) != 0 || send_byte(0x55) != 0) return 1;
    if (send_byte((uint8_t)(length & 0xFF)) != 0 || send_byte((uint8_t)(length >> 8)) != 0) return 1;
    for (uint16_t i = 0; i < length; ++i) {
        if (send_byte(payload[i]) != 0) return 1;
    }
    return 0;
}
