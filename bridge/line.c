/* The PC's side of the line protocol, step for step as tov keeps it on a
 * parallel port, with the PC's data and clock on PD6 and PD7 (Arduino D6,
 * D7) and the peer's data and clock on PD4 and PD5 (D4, D5). */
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
static uint8_t last_pins; /* the peer's lines at the last status read */

/* Only wakes the board: the listen loop looks at the lines itself. */
ISR(PCINT2_vect) {}

void line_wake_on_change(void) {
    PCMSK2 = _BV(PCINT20) | _BV(PCINT21);
    PCICR |= _BV(PCIE2);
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

/* Waits until a microsecond (16 cycles) has passed since the last
 * operation: what one access to a PC's parallel port takes. After a longer
 * pause (an interrupt, an answer sent between operations) it does not wait. */
static inline __attribute__((always_inline)) void pace(void) {
    while ((uint8_t)(TCNT0 - last_tick) < CYCLES_PER_OPERATION) {
    }
    last_tick = TCNT0;
}

/* The peer's lines as the pins give them: clock on PD5 (0x20, where a PC's
 * status register has it too), data on PD4 (0x10). The hot paths work on
 * these, so that an operation's own code stays within its microsecond. */
#define P_CLOCK IN_CLOCK
#define P_DATA IN_DATA

static inline __attribute__((always_inline)) uint8_t pins(void) {
    pace();
    const uint8_t now = PIND & (IN_DATA | IN_CLOCK);
    last_pins = now;
    return now;
}

/* The PC's lines as the data register takes them: bit 0 data to PD6, bit 1
 * clock to PD7; the inputs keep their pull-ups. */
static inline __attribute__((always_inline)) void write_lines(uint8_t value) {
    pace();
    PORTD = (uint8_t)(IN_DATA | IN_CLOCK | (uint8_t)(value << 6));
}

uint8_t line_status(void) {
    const uint8_t now = pins();
    return (uint8_t)(((now & P_DATA) ? BRIDGE_STATUS_PEER_DATA : 0) | ((now & P_CLOCK) ? BRIDGE_STATUS_PEER_CLOCK : 0));
}

void line_write(uint8_t value) { write_lines(value & 3); }

static uint8_t await_clock(uint8_t level) {
    for (uint16_t reads = 0; reads < POLL_LIMIT; ++reads) {
        if ((pins() & P_CLOCK) == level) return 0;
    }
    return 1;
}

uint8_t listen_for_start(void) {
    if (pins() == P_CLOCK) {
        write_lines(PC_CLOCK);
        start_seen = 1;
        return 0;
    }
    if (pins() != 0) return 0;
    write_lines(PC_LOW);
    if (start_seen != 1) return 0;
    start_seen = 0;
    return 1;
}

uint8_t start_answered(void) { return start_seen; }

static uint8_t send_start(void) {
    if (await_clock(0) != 0) return 1;
    write_lines(PC_CLOCK);
    const uint8_t timed_out = await_clock(P_CLOCK);
    write_lines(PC_LOW);
    return timed_out;
}

static uint8_t send_byte(uint8_t value) {
    for (int8_t bit = 7; bit >= 0; --bit) {
        if (await_clock(0) != 0) return 1;
        write_lines((uint8_t)(PC_CLOCK + ((value >> bit) & 1)));
        const uint8_t timed_out = await_clock(P_CLOCK);
        write_lines(PC_LOW);
        if (timed_out != 0) return 1;
    }
    return 0;
}

/* 0 and the byte in *out, or 1 on a time-out. */
static uint8_t receive_byte(uint8_t *out) {
    uint8_t byte = 0;
    for (uint8_t bit = 0; bit < 8; ++bit) {
        if (await_clock(P_CLOCK) != 0) return 1;
        byte = (uint8_t)(byte << 1);
        if (pins() & P_DATA) byte = (uint8_t)(byte + 1);
        write_lines(PC_CLOCK);
        const uint8_t timed_out = await_clock(0);
        write_lines(PC_LOW);
        if (timed_out != 0) return 1;
    }
    *out = byte;
    return 0;
}

uint8_t receive_rest(uint8_t *payload, uint16_t *out_length) {
    uint8_t b = 0;
    if (receive_byte(&b) != 0 || b != 0xAA) return 0;
    if (receive_byte(&b) != 0 || b != 0x55) return 0;
    if (receive_byte(&b) != 0) return 0;
    uint16_t length = b;
    if (receive_byte(&b) != 0) return 0;
    length = (uint16_t)(length + (uint16_t)b * 256);
    if (length > MAX_FRAME) return 0;
    for (uint16_t i = 0; i < length; ++i) {
        if (receive_byte(&payload[i]) != 0) return 0;
    }
    payload[length] = 0;
    *out_length = length;
    return 1;
}

uint8_t receive_frame(uint8_t *payload, uint16_t *length) {
    for (uint8_t poll = 0; poll < START_POLLS; ++poll) {
        if (listen_for_start() == 1) return receive_rest(payload, length);
    }
    return 0;
}

uint8_t send_frame(const uint8_t *payload, uint16_t length) {
    if (send_start() != 0) return 1;
    if (send_byte(0xAA) != 0 || send_byte(0x55) != 0) return 1;
    if (send_byte((uint8_t)(length & 0xFF)) != 0 || send_byte((uint8_t)(length >> 8)) != 0) return 1;
    for (uint16_t i = 0; i < length; ++i) {
        if (send_byte(payload[i]) != 0) return 1;
    }
    return 0;
}
