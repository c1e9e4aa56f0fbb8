/* The bridge's firmware: tov's frames to and from the Spectrum's cable on
 * an ATmega328P at 16 MHz. tov sends one command at a time; the board
 * carries it out at its pins and answers it. The answer is kept, so that a
 * command sent again under the same sequence number (its answer was lost
 * or damaged) is answered again and not carried out twice. */
#include <avr/eeprom.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#include "bridge_protocol.h"
#include "line.h"
#include "serial.h"

static struct message command;
/* The last answer: its type, the command's sequence number, its payload. */
static struct {
    uint8_t type;
    uint8_t seq;
    uint8_t valid;
    uint16_t length;
    uint8_t payload[MSG_MAX_PAYLOAD];
} answer;
static uint8_t boot_count;

static void answer_now(uint8_t type, uint16_t length) {
    answer.type = type;
    answer.seq = command.seq;
    answer.length = length;
    answer.valid = 1;
    serial_send(type, answer.seq, boot_count, answer.payload, length);
}

static uint16_t u16_at(uint16_t i) { return (uint16_t)(command.payload[i] | (uint16_t)command.payload[i + 1] << 8); }

static void put_u16(uint16_t i, uint16_t value) {
    answer.payload[i] = (uint8_t)(value & 0xFF);
    answer.payload[i + 1] = (uint8_t)(value >> 8);
}

/* BRIDGE_REPLY_FRAME's payload: the result, the attempts used, the frame. */
#define FRAME_AT 3

static void do_receive(void) {
    const uint16_t attempts = command.length >= 2 ? u16_at(0) : 1;
    uint16_t length = 0;
    uint16_t used = 0;
    uint8_t got = 0;
    while (used < attempts && !got) {
        ++used;
        got = receive_frame(answer.payload + FRAME_AT, &length);
    }
    answer.payload[0] = got;
    put_u16(1, used);
    answer_now(BRIDGE_REPLY_FRAME, (uint16_t)(FRAME_AT + (got ? length : 0)));
}

static void do_drain(void) {
    const uint8_t windows = command.length >= 3 ? command.payload[0] : 0;
    const uint16_t attempts = command.length >= 3 ? u16_at(1) : 0;
    uint8_t frames = 0;
    uint8_t quiet = 0;
    uint16_t length = 0;
    while (frames < windows && !quiet) {
        uint16_t a = 0;
        while (a < attempts && !receive_frame(answer.payload + 2, &length)) ++a;
        if (a == attempts) quiet = 1;
        else ++frames;
    }
    answer.payload[0] = quiet;
    answer.payload[1] = frames;
    answer_now(BRIDGE_REPLY_DRAINED, 2);
}

/* Sleeps until a byte comes from tov or, with `lines`, until the peer's
 * lines change: between two such events every listen poll would find the
 * lines as the last one did and do what it did, so the board need not
 * make them. */
static void rest(uint8_t lines) {
    cli();
    if (serial_idle() && (!lines || line_unchanged())) {
        sleep_enable();
        sei();
        sleep_cpu();
        sleep_disable();
    }
    sei();
}

/* Listens until a frame comes or tov sends another command, which is then
 * in `command`; returns 1 in that case. A start request answered is told
 * to tov at once. */
static uint8_t do_listen(void) {
    const uint8_t seq = command.seq;
    uint16_t length = 0;
    for (;;) {
        const uint8_t answered_before = start_answered();
        const uint8_t started = listen_for_start();
        if (!answered_before && start_answered()) serial_send(BRIDGE_REPLY_START, seq, boot_count, 0, 0);
        if (started && receive_rest(answer.payload + FRAME_AT, &length)) {
            answer.payload[0] = 1;
            put_u16(1, 1);
            answer_now(BRIDGE_REPLY_FRAME, (uint16_t)(FRAME_AT + length));
            return 0;
        }
        if (serial_poll(&command) && !(command.type == BRIDGE_CMD_LISTEN && command.seq == seq)) return 1;
        if (!started) rest(1);
    }
}

static void do_lines(void) {
    if (command.length >= 2 && command.payload[0]) line_write(command.payload[1] & 3);
    answer.payload[0] = line_status();
    answer.payload[1] = (uint8_t)(PORTD >> 6) & 3;
    answer_now(BRIDGE_REPLY_LINES, 2);
}

static void hello(uint8_t seq, uint8_t booted) {
    answer.payload[0] = BRIDGE_PROTOCOL_VERSION;
    answer.payload[1] = BRIDGE_FIRMWARE_MAJOR;
    answer.payload[2] = BRIDGE_FIRMWARE_MINOR;
    answer.payload[3] = booted;
    command.seq = seq;
    answer_now(BRIDGE_REPLY_HELLO, 4);
}

/* Carries out `command`; 1 when a LISTEN ended with a new command in it. */
static uint8_t carry_out(void) {
    switch (command.type) {
        case BRIDGE_CMD_HELLO: hello(command.seq, 0); return 0;
        case BRIDGE_CMD_SEND:
            answer.payload[0] = command.length <= MAX_FRAME ? send_frame(command.payload, command.length) : 1;
            answer_now(BRIDGE_REPLY_SENT, 1);
            return 0;
        case BRIDGE_CMD_RECEIVE: do_receive(); return 0;
        case BRIDGE_CMD_DRAIN: do_drain(); return 0;
        case BRIDGE_CMD_LISTEN: return do_listen();
        case BRIDGE_CMD_LINES: do_lines(); return 0;
        default:
            answer.payload[0] = command.type;
            answer_now(BRIDGE_REPLY_ERROR, 1);
            return 0;
    }
}

int main(void) {
    boot_count = (uint8_t)(eeprom_read_byte((uint8_t *)0) + 1);
    eeprom_write_byte((uint8_t *)0, boot_count);
    line_init();
    line_wake_on_change();
    serial_init();
    set_sleep_mode(SLEEP_MODE_IDLE);
    sei();
    hello(0, 1);
    answer.valid = 0;
    for (;;) {
        if (!serial_poll(&command)) {
            rest(0);
            continue;
        }
        uint8_t again = 1;
        while (again) {
            if (answer.valid && command.seq == answer.seq) {
                serial_send(answer.type, answer.seq, boot_count, answer.payload, answer.length);
                again = 0;
            } else {
                again = carry_out();
            }
        }
    }
}
