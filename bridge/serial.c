/* The UART at 1,000,000 baud (16 MHz, double speed, UBRR 1: exact), a
 * 256-byte ring filled by the receive interrupt, and the message parser. */
#include "serial.h"

#include <avr/interrupt.h>
#include <avr/io.h>

/* Timer 1 runs at 16 MHz / 1024: a tick is 64 us; 47 ticks are 3 ms, 312 are 20 ms. */
#define SERIAL_GAP_TICKS 47
#define BUSY_TICKS 312

/* Both ends of the ring are shared with the receive interrupt, which
 * reads ring_out to find the ring full. While serial_poll takes bytes out
 * (slower than they come at 1,000,000 baud: a block's SEND keeps it in its
 * loop for the whole message), the interrupt has to see each byte taken
 * at once, or it takes the ring for full and drops the message's tail. */
static volatile uint8_t ring[256];
static volatile uint8_t ring_in;
static volatile uint8_t ring_out;

ISR(USART_RX_vect) {
    const uint8_t byte = UDR0;
    PORTB |= _BV(PB5); /* the LED: the board has work */
    const uint8_t next = (uint8_t)(ring_in + 1);
    if (next != ring_out) { /* a full ring drops the byte; tov asks again */
        ring[ring_in] = byte;
        ring_in = next;
    }
}

void serial_init(void) {
    UCSR0A = _BV(U2X0);
    UBRR0 = 1;
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);
    TCCR1A = 0;
    TCCR1B = _BV(CS12) | _BV(CS10);
    TIMSK1 = 0;
    ring_in = 0;
    ring_out = 0;
}

static struct {
    uint16_t at;       /* bytes of the message taken so far */
    uint16_t crc;
    uint16_t last_byte; /* timer 1 when the last byte came */
} parse;

/* 0 while the message goes on, 1 when it is complete and sound, 2 when it is to be dropped. */
static uint8_t take(struct message *m, uint8_t byte) {
    const uint16_t at = parse.at++;
    if (at == 0) {
        parse.crc = 0xFFFF;
        return byte == MSG_MARK ? 0 : 2;
    }
    const uint16_t end = (uint16_t)(MSG_HEADER + m->length);
    if (at < end) parse.crc = bridge_crc_step(parse.crc, byte);
    if (at == 1) m->type = byte;
    else if (at == 2) m->seq = byte;
    else if (at == 3) return 0; /* the boot count: tov sends 0 */
    else if (at == 4) m->length = byte;
    else if (at == 5) {
        m->length = (uint16_t)(m->length + (uint16_t)byte * 256);
        if (m->length > MSG_MAX_PAYLOAD) return 2;
    } else if (at >= MSG_HEADER && at < end) m->payload[at - MSG_HEADER] = byte;
    else if (at == end) return byte == (parse.crc >> 8) ? 0 : 2;
    else return byte == (parse.crc & 0xFF) ? 1 : 2;
    return 0;
}

uint8_t serial_poll(struct message *m) {
    if (parse.at != 0 && (uint16_t)(TCNT1 - parse.last_byte) > SERIAL_GAP_TICKS) parse.at = 0;
    while (ring_out != ring_in) {
        const uint8_t byte = ring[ring_out];
        ring_out = (uint8_t)(ring_out + 1);
        parse.last_byte = TCNT1;
        if (parse.at == 0) m->length = 0;
        const uint16_t at = parse.at;
        const uint8_t state = take(m, byte);
        if (state == 0) continue;
        parse.at = 0;
        if (state == 1) return 1;
        if (at > 0) return 2; /* a message begun and damaged: tov is told, to send it again at once */
    }
    return 0;
}

/* Bytes for tov leave from a ring of their own, so that a short message
 * such as BRIDGE_REPLY_START costs the line nothing. */
static volatile uint8_t out_ring[64];
static volatile uint8_t out_in;
static volatile uint8_t out_out;

ISR(USART_UDRE_vect) {
    if (out_out == out_in) {
        UCSR0B &= (uint8_t)~_BV(UDRIE0);
        return;
    }
    UDR0 = out_ring[out_out];
    out_out = (uint8_t)((out_out + 1) & 63);
}

uint8_t serial_idle(void) { return ring_out == ring_in && parse.at == 0; }

uint8_t serial_sent(void) { return out_out == out_in && (UCSR0A & _BV(TXC0)); }

/* A byte goes into the ring: the transmit-complete flag is cleared (by
 * writing it 1) so that serial_sent() waits for this byte too. */
static void queued(void) {
    UCSR0A = _BV(U2X0) | _BV(TXC0);
    UCSR0B |= _BV(UDRIE0);
}

static void put(uint8_t byte) {
    const uint8_t next = (uint8_t)((out_in + 1) & 63);
    while (next == out_out) {
    }
    out_ring[out_in] = byte;
    out_in = next;
    queued();
}

void serial_prepare(uint8_t type, uint8_t seq, uint8_t boot, uint8_t *out) {
    out[0] = MSG_MARK;
    out[1] = type;
    out[2] = seq;
    out[3] = boot;
    out[4] = 0;
    out[5] = 0;
    uint16_t crc = 0xFFFF;
    for (uint8_t i = 1; i < MSG_HEADER; ++i) crc = bridge_crc_step(crc, out[i]);
    out[MSG_HEADER] = (uint8_t)(crc >> 8);
    out[MSG_HEADER + 1] = (uint8_t)(crc & 0xFF);
}

void serial_queue(const uint8_t *bytes, uint8_t count) {
    /* Into the ring first, the interrupt on once: the bytes then leave one
     * by one at the line's pace, each costing the interrupt's few cycles. */
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t next = (uint8_t)((out_in + 1) & 63);
        while (next == out_out) {
        }
        out_ring[out_in] = bytes[i];
        out_in = next;
    }
    queued();
}

static volatile uint8_t busy_on;
static uint8_t busy_message[MSG_HEADER + MSG_TRAILER];

ISR(TIMER1_COMPA_vect) {
    OCR1A = (uint16_t)(OCR1A + BUSY_TICKS);
    /* Only into a ring with room: the line's work never waits for it. */
    if (busy_on && (uint8_t)((out_out - out_in - 1) & 63) >= sizeof busy_message) serial_queue(busy_message, sizeof busy_message);
}

void serial_busy(uint8_t on, uint8_t seq, uint8_t boot) {
    if (on) {
        serial_prepare(BRIDGE_REPLY_BUSY, seq, boot, busy_message);
        OCR1A = (uint16_t)(TCNT1 + BUSY_TICKS);
        TIFR1 = _BV(OCF1A);
        busy_on = 1;
        TIMSK1 = _BV(OCIE1A);
    } else {
        TIMSK1 = 0;
        busy_on = 0;
    }
}

static uint16_t stream_crc;

void serial_stream_begin(uint8_t type, uint8_t seq, uint8_t boot, uint16_t length) {
    const uint8_t header[MSG_HEADER] = {MSG_MARK, type, seq, boot, (uint8_t)(length & 0xFF), (uint8_t)(length >> 8)};
    stream_crc = 0xFFFF;
    put(header[0]);
    for (uint8_t i = 1; i < MSG_HEADER; ++i) serial_stream_byte(header[i]);
}

void serial_stream_byte(uint8_t byte) {
    put(byte);
    stream_crc = bridge_crc_step(stream_crc, byte);
}

void serial_stream_end(void) {
    put((uint8_t)(stream_crc >> 8));
    put((uint8_t)(stream_crc & 0xFF));
}

void serial_stream_cut(uint16_t missing) {
    for (uint16_t i = 0; i < missing; ++i) serial_stream_byte(0);
    stream_crc = (uint16_t)~stream_crc;
    serial_stream_end();
    for (uint16_t i = 0; i < MSG_MAX; ++i) put(0);
}

void serial_send(uint8_t type, uint8_t seq, uint8_t boot, const uint8_t *payload, uint16_t length) {
    serial_stream_begin(type, seq, boot, length);
    for (uint16_t i = 0; i < length; ++i) serial_stream_byte(payload[i]);
    serial_stream_end();
}
