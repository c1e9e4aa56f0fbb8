/* The PC's side of the line protocol and of frames, at the board's pins.
 * Every status read and every write of the PC's lines is one port
 * operation, paced to one a microsecond like a PC's parallel port; every
 * wait is a count of status reads, the same counts as tov's own. */
#ifndef BRIDGE_LINE_H
#define BRIDGE_LINE_H

#include <stdint.h>

#define POLL_LIMIT 10000u /* status reads per clock wait */
#define START_POLLS 30    /* listen polls in one window */
#define MAX_FRAME 261     /* the longest frame of the protocol: a block */

#define PC_LOW 0
#define PC_CLOCK 2

void line_init(void);
/* The peer's lines as a PC's status register shows them (data 0x08, clock 0x20). */
uint8_t line_status(void);
/* The PC's lines as the PC's data register takes them (data bit 0, clock bit 1). */
void line_write(uint8_t value);

/* 1 while the peer's lines are as the last status read found them. */
uint8_t line_unchanged(void);
/* While `on`, a change of the peer's lines wakes the board from sleep. */
void line_wake_on_change(uint8_t on);

/* One listen poll: 1 when it completes the start of an incoming frame. */
uint8_t listen_for_start(void);
/* 1 when the last poll answered a start request and the PC's clock is held high. */
uint8_t start_answered(void);
/* One listen window of START_POLLS polls: 1 when a poll completed the
 * start of an incoming frame (its rest is then to be taken). */
uint8_t await_start(void);
/* One receive attempt: a listen window and the frame behind it. 1 when
 * payload[0..*length) holds a frame (payload has room for MAX_FRAME + 1). */
uint8_t receive_frame(uint8_t *payload, uint16_t *length);
/* The rest of a frame whose start `listen_for_start` just completed, in
 * steps: the sync bytes and the length (1 when they came and the length is
 * at most MAX_FRAME), then each payload byte (0 when it came). */
uint8_t receive_header(uint16_t *length);
uint8_t receive_byte(uint8_t *out);
/* Sends the frame: 0 when all of it was acknowledged, 1 at the first time-out. */
uint8_t send_frame(const uint8_t *payload, uint16_t length);

#endif
