/* The bridge's firmware: tov's frames to and from the Spectrum's cable on
 * an ATmega328P at 16 MHz. tov sends one command at a time; the board
 * carries it out at its pins and answers it. The answer is kept, so that a
 * command sent again under the same sequence number (its answer was lost
 * or damaged) is answered again and not carried out twice.
 *
 * After a SEND and on a LISTEN the board listens, as tov does after it
 * has sent a frame and between requests: a frame heard then goes to tov at
 * once and is kept until a later command of tov's says it has arrived.
 *
 * The board's LED (PB5, Arduino D13) is lit while the board works: from a
 * byte's coming until the answer has left the UART, a LISTEN's listening
 * and a frame heard after a SEND included; it is dark while the board
 * waits for tov, and while it only listens after a SEND. */
#include <avr/eeprom.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#include "bridge_protocol.h"
#include "line.h"
#include "serial.h"

/* BRIDGE_REPLY_FRAME's payload: the result, the number of a frame heard
 * while listening (0 for one that a RECEIVE took), the attempts used, the frame. */
#define FRAME_AT 4

#define LED _BV(PB5)

static struct message command;
/* The last answer: its type, the command's sequence number, its payload. */
static struct {
    uint8_t type;
    uint8_t seq;
    uint8_t valid;
    uint16_t length;
    uint8_t payload[MSG_MAX_PAYLOAD];
} answer;
/* The last frame heard while listening, as its BRIDGE_REPLY_FRAME payload. */
static struct {
    uint8_t valid;
    uint16_t length;
    uint8_t payload[FRAME_AT + MAX_FRAME + 1];
} heard;
static uint8_t boot_count;
static uint8_t damaged_news[MSG_HEADER + MSG_TRAILER];

/* Keeps the answer in answer.payload as that of the command numbered `seq`. */
static void keep_answer(uint8_t type, uint8_t seq, uint16_t length) {
    answer.type = type;
    answer.seq = seq;
    answer.length = length;
    answer.valid = 1;
}

static void answer_now(uint8_t type, uint16_t length) {
    keep_answer(type, command.seq, length);
    serial_send(type, answer.seq, boot_count, answer.payload, length);
}

static uint16_t u16_at(uint16_t i) { return (uint16_t)(command.payload[i] | (uint16_t)command.payload[i + 1] << 8); }

static void frame_header(uint8_t *at, uint8_t result, uint8_t number, uint16_t used) {
    at[0] = result;
    at[1] = number;
    at[2] = (uint8_t)(used & 0xFF);
    at[3] = (uint8_t)(used >> 8);
}

/* The command's first byte: the number of the last heard frame tov has. */
static void take_report(void) {
    if (heard.valid && heard.payload[1] == command.payload[0]) heard.valid = 0;
}

/* The frame heard becomes the command's answer; sent when `send`, else
 * kept as the answer of the LISTEN numbered `seq` (`command` may by then
 * hold the first bytes of tov's next command). */
static void answer_heard(uint8_t send, uint8_t seq) {
    for (uint16_t i = 0; i < heard.length; ++i) answer.payload[i] = heard.payload[i];
    if (send) answer_now(BRIDGE_REPLY_FRAME, heard.length);
    else keep_answer(BRIDGE_REPLY_FRAME, seq, heard.length);
}

/* Takes the frame whose start a listen poll has just completed and sends
 * it to tov as a FRAME message under `seq` while it comes from the pins,
 * each byte as soon as it is in: the message's header goes out once the
 * frame's length is known, with at[0..FRAME_AT) as its first payload
 * bytes, and the frame goes to at[FRAME_AT...]. 1 when the frame came
 * whole, its length in *out. A frame that fails at the pins after its
 * length cuts the message short, and tov drops it whole. */
static uint8_t stream_frame(uint8_t seq, uint8_t *at, uint16_t *out) {
    uint16_t length = 0;
    if (!receive_header(&length)) return 0;
    serial_stream_begin(BRIDGE_REPLY_FRAME, seq, boot_count, (uint16_t)(FRAME_AT + length));
    for (uint8_t i = 0; i < FRAME_AT; ++i) serial_stream_byte(at[i]);
    uint8_t *const frame = at + FRAME_AT;
    for (uint16_t i = 0; i < length; ++i) {
        if (receive_byte(&frame[i]) != 0) {
            serial_stream_cut((uint16_t)(length - i));
            return 0;
        }
        serial_stream_byte(frame[i]);
    }
    serial_stream_end();
    frame[length] = 0;
    *out = length;
    return 1;
}

/* A frame heard while listening: streamed to tov under `seq`, and kept
 * until tov says it has it. 1 when it came whole. */
static uint8_t stream_heard(uint8_t seq) {
    const uint8_t number = (uint8_t)(heard.payload[1] + 1);
    heard.valid = 0; /* its place is taken by the frame that comes */
    frame_header(heard.payload, 1, number ? number : 1, 1);
    uint16_t length = 0;
    if (!stream_frame(seq, heard.payload, &length)) return 0;
    heard.length = (uint16_t)(FRAME_AT + length);
    heard.valid = 1;
    return 1;
}

static void do_receive(void) {
    take_report();
    if (heard.valid) {
        answer_heard(1, command.seq);
        return;
    }
    serial_busy(1, command.seq, boot_count);
    const uint16_t attempts = u16_at(1);
    uint16_t used = 0;
    while (used < attempts) {
        ++used;
        if (!await_start()) continue;
        /* The frame is the answer, streamed while it comes; no BUSY
         * messages among its bytes. */
        serial_busy(0, 0, 0);
        frame_header(answer.payload, 1, 0, used);
        uint16_t length = 0;
        if (stream_frame(command.seq, answer.payload, &length)) {
            keep_answer(BRIDGE_REPLY_FRAME, command.seq, (uint16_t)(FRAME_AT + length));
            return;
        }
        serial_busy(1, command.seq, boot_count);
    }
    serial_busy(0, 0, 0);
    frame_header(answer.payload, 0, 0, used);
    answer_now(BRIDGE_REPLY_FRAME, FRAME_AT);
}

static void do_drain(void) {
    take_report();
    const uint8_t windows = command.payload[1];
    const uint16_t attempts = u16_at(2);
    uint8_t frames = 0;
    uint8_t quiet = 0;
    uint16_t length = 0;
    if (heard.valid && windows > 0) { /* tov never took it: the first frame dropped */
        heard.valid = 0;
        ++frames;
    }
    serial_busy(1, command.seq, boot_count);
    while (frames < windows && !quiet) {
        uint16_t a = 0;
        while (a < attempts && !receive_frame(answer.payload + 2, &length)) ++a;
        if (a == attempts) quiet = 1;
        else ++frames;
    }
    serial_busy(0, 0, 0);
    answer.payload[0] = quiet;
    answer.payload[1] = frames;
    answer_now(BRIDGE_REPLY_DRAINED, 2);
}

/* Sleeps until a byte comes from tov or, with `lines`, until the peer's
 * lines change: between two such events every listen poll would find the
 * lines as the last one did and do what it did, so the board need not
 * make them. Never while bytes for tov are still on their way out. The
 * LED goes dark for the sleep unless `working`, and lights again when the
 * board wakes. */
static void rest(uint8_t lines, uint8_t working) {
    cli();
    if (lines) line_wake_on_change(1);
    if (serial_idle() && serial_sent() && (!lines || line_unchanged())) {
        if (!working) PORTB &= (uint8_t)~LED;
        sleep_enable();
        sei();
        sleep_cpu();
        sleep_disable();
    }
    line_wake_on_change(0);
    sei();
}

/* Listens until a frame comes or tov sends another command; a start
 * request answered and the frame heard are told to tov at once, under
 * `seq` (the LISTEN's answer, or news after the SEND's). A frame whose
 * start completed is taken whole before the next command; a start request
 * answered stays answered (the PC's clock high) into it, as on a PC.
 * Returns 1 with a new command in `command`. */
static uint8_t listen(uint8_t seq, uint8_t is_listen) {
    uint8_t start_news[MSG_HEADER + MSG_TRAILER];
    serial_prepare(BRIDGE_REPLY_START, seq, boot_count, start_news);
    for (;;) {
        const uint8_t answered_before = start_answered();
        const uint8_t started = listen_for_start();
        if (!answered_before && start_answered()) serial_queue(start_news, sizeof start_news);
        if (started && stream_heard(seq)) {
            if (is_listen) answer_heard(0, seq); /* sent already, and kept as the LISTEN's answer */
            return 0;
        }
        const uint8_t got = serial_poll(&command);
        if (got != 1) {
            if (got == 2) serial_queue(damaged_news, sizeof damaged_news);
            if (!started) rest(1, is_listen || start_answered());
            PORTB |= LED;
            continue;
        }
        if (answer.valid && command.seq == answer.seq) {
            serial_send(answer.type, answer.seq, boot_count, answer.payload, answer.length);
        } else if (!(is_listen && command.seq == seq)) {
            return 1;
        }
    }
}

static uint8_t do_listen(void) {
    take_report();
    if (heard.valid) {
        answer_heard(1, command.seq);
        return 0;
    }
    answer.valid = 0; /* the frame to come is the answer */
    return listen(command.seq, 1);
}

static uint8_t do_send(void) {
    serial_busy(1, command.seq, boot_count);
    answer.payload[0] = command.length <= MAX_FRAME ? send_frame(command.payload, command.length) : 1;
    serial_busy(0, 0, 0);
    answer_now(BRIDGE_REPLY_SENT, 1);
    return listen(command.seq, 0);
}

static void do_lines(void) {
    if (command.payload[0]) line_write(command.payload[1] & 3);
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

/* The payload bytes each command needs at least. */
static uint8_t sound(void) {
    switch (command.type) {
        case BRIDGE_CMD_HELLO: return 1;
        case BRIDGE_CMD_SEND: return command.length <= MAX_FRAME;
        case BRIDGE_CMD_RECEIVE: return command.length >= 3;
        case BRIDGE_CMD_DRAIN: return command.length >= 4;
        case BRIDGE_CMD_LISTEN: return command.length >= 1;
        case BRIDGE_CMD_LINES: return command.length >= 2;
        default: return 0;
    }
}

/* Carries out `command`; 1 when it ended in listening with a new command in it. */
static uint8_t carry_out(void) {
    if (!sound()) {
        answer.payload[0] = command.type;
        answer_now(BRIDGE_REPLY_ERROR, 1);
        return 0;
    }
    switch (command.type) {
        case BRIDGE_CMD_HELLO: hello(command.seq, 0); return 0;
        case BRIDGE_CMD_SEND: return do_send();
        case BRIDGE_CMD_RECEIVE: do_receive(); return 0;
        case BRIDGE_CMD_DRAIN: do_drain(); return 0;
        case BRIDGE_CMD_LISTEN: return do_listen();
        default: do_lines(); return 0;
    }
}

int main(void) {
    DDRB |= LED;
    PORTB |= LED;
    boot_count = (uint8_t)(eeprom_read_byte((uint8_t *)0) + 1);
    eeprom_write_byte((uint8_t *)0, boot_count);
    line_init();
    serial_init();
    set_sleep_mode(SLEEP_MODE_IDLE);
    sei();
    serial_prepare(BRIDGE_REPLY_DAMAGED, 0, boot_count, damaged_news);
    hello(0, 1);
    answer.valid = 0;
    for (;;) {
        const uint8_t got = serial_poll(&command);
        if (got != 1) {
            if (got == 2) serial_queue(damaged_news, sizeof damaged_news);
            rest(0, 0);
            continue;
        }
        PORTB |= LED;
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
