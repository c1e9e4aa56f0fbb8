/* The board's side of the serial protocol (bridge_protocol.h): bytes from
 * tov gathered by the receive interrupt, checked messages taken out of
 * them, replies sent whole. */
#ifndef BRIDGE_SERIAL_H
#define BRIDGE_SERIAL_H

#include <stdint.h>

#include "bridge_protocol.h"

struct message {
    uint8_t type;
    uint8_t seq;
    uint16_t length;
    uint8_t payload[MSG_MAX_PAYLOAD];
};

void serial_init(void);
/* Takes the bytes that have come; 1 when they completed a checked message
 * in `m`, 2 when they ended one with a wrong check value or length (it is
 * dropped), else 0. Never waits. A message whose bytes stop coming for
 * SERIAL_GAP_TICKS is dropped too. */
uint8_t serial_poll(struct message *m);
/* 1 when no byte waits and no message is half taken: the board may sleep
 * until the next byte (call with interrupts off). */
uint8_t serial_idle(void);
/* 1 when every byte queued for tov has left the UART. */
uint8_t serial_sent(void);
/* Sends a message whole (length bytes of payload), waiting for the UART. */
void serial_send(uint8_t type, uint8_t seq, uint8_t boot, const uint8_t *payload, uint16_t length);
/* A message sent while its payload comes in: the header with the
 * payload's length now, each payload byte as it comes, the check value at
 * the end. A message cut short is filled up to its length and closed with
 * a wrong check value, and MSG_MAX zeros follow: tov drops it whole and
 * finds no false start of a message in what it carried. */
void serial_stream_begin(uint8_t type, uint8_t seq, uint8_t boot, uint16_t length);
void serial_stream_byte(uint8_t byte);
void serial_stream_end(void);
void serial_stream_cut(uint16_t missing);
/* A message with no payload, made ahead into out[MSG_HEADER + MSG_TRAILER],
 * so that sending it later costs only serial_queue's copy. */
void serial_prepare(uint8_t type, uint8_t seq, uint8_t boot, uint8_t *out);
void serial_queue(const uint8_t *bytes, uint8_t count);
/* While `on`, a BUSY message under `seq` goes to tov every 20 ms (from
 * timer 1's interrupt), so that tov knows a long command came and goes on. */
void serial_busy(uint8_t on, uint8_t seq, uint8_t boot);

#endif
