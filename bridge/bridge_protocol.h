/* The serial protocol between tov and the bridge board, shared by the
 * firmware (C, avr-gcc) and tov's bridge port (C++). docs/bridge.md gives
 * it byte for byte.
 *
 * A message, either way:
 *   0      MSG_MARK (0x5A)
 *   1      type
 *   2      sequence number (tov's, echoed in the reply)
 *   3      boot count: the board's, from its EEPROM (0 from tov)
 *   4, 5   payload length, low byte first (at most MSG_MAX_PAYLOAD)
 *   6...   payload
 *   last 2 CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF) over
 *          bytes 1 up to the payload's end, high byte first
 */
#ifndef TOV_BRIDGE_PROTOCOL_H
#define TOV_BRIDGE_PROTOCOL_H

#include <stdint.h>

#define BRIDGE_PROTOCOL_VERSION 1
#define BRIDGE_FIRMWARE_MAJOR 1
#define BRIDGE_FIRMWARE_MINOR 1
#define BRIDGE_BAUD 1000000UL

#define MSG_MARK 0x5A
#define MSG_HEADER 6
#define MSG_TRAILER 2
/* The longest frame (261 bytes) behind BRIDGE_REPLY_FRAME's four, with room to spare. */
#define MSG_MAX_PAYLOAD 268
#define MSG_MAX (MSG_HEADER + MSG_MAX_PAYLOAD + MSG_TRAILER)

/* From tov. */
#define BRIDGE_CMD_HELLO 0x01   /* no payload; answered by BRIDGE_REPLY_HELLO */
#define BRIDGE_CMD_SEND 0x02    /* the frame's payload; BRIDGE_REPLY_SENT, then listens as LISTEN does */
#define BRIDGE_CMD_RECEIVE 0x03 /* taken (u8), attempts (u16); answered by BRIDGE_REPLY_FRAME */
#define BRIDGE_CMD_DRAIN 0x04   /* taken (u8), windows (u8), attempts per window (u16); BRIDGE_REPLY_DRAINED */
#define BRIDGE_CMD_LISTEN 0x05  /* taken (u8); BRIDGE_REPLY_START as soon as a request is answered, then BRIDGE_REPLY_FRAME */
#define BRIDGE_CMD_LINES 0x06   /* set (u8: 0 or 1), PC lines (u8: data register value 0..3); BRIDGE_REPLY_LINES */

/* From the board. */
#define BRIDGE_REPLY_HELLO 0x81   /* protocol version, firmware major, minor, booted (1 in the message sent at reset) */
#define BRIDGE_REPLY_SENT 0x82    /* result: 0 sent, 1 a time-out */
#define BRIDGE_REPLY_FRAME 0x83   /* result (1 a frame, 0 none), heard (u8), attempts used (u16), the frame's payload */
/* taken: the number of the last frame heard while listening that tov has
 * (heard, in BRIDGE_REPLY_FRAME: 1..255 for such a frame, 0 for one a RECEIVE took). */
#define BRIDGE_REPLY_DRAINED 0x84 /* result (1 quiet, 0 all windows brought a frame), frames dropped (u8) */
#define BRIDGE_REPLY_START 0x85   /* while listening: a start request has just been answered */
#define BRIDGE_REPLY_LINES 0x86   /* the status value: peer data 0x08, peer clock 0x20; then the PC lines as set */
#define BRIDGE_REPLY_BUSY 0x87    /* every 20 ms while a SEND, RECEIVE or DRAIN is carried out: it came and goes on */
#define BRIDGE_REPLY_DAMAGED 0x88 /* sequence number 0, no payload: a message came damaged and was dropped */
#define BRIDGE_REPLY_ERROR 0x8F   /* the command was not understood: its type */

/* The status bits, as a PC parallel port shows the peer's lines. */
#define BRIDGE_STATUS_PEER_DATA 0x08
#define BRIDGE_STATUS_PEER_CLOCK 0x20

/* One byte into the check value. On the board avr-libc's routine does the
 * same in some 20 cycles, a tenth of the loop's time. */
#if defined(__AVR__)
#include <util/crc16.h>
static inline uint16_t bridge_crc_step(uint16_t crc, uint8_t byte) { return _crc_xmodem_update(crc, byte); }
#else
static inline uint16_t bridge_crc_step(uint16_t crc, uint8_t byte) {
    crc ^= (uint16_t)((uint16_t)byte << 8);
    for (uint8_t i = 0; i < 8; ++i) crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    return crc;
}
#endif

#endif
