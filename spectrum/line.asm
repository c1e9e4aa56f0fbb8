; The line protocol and frames, the Spectrum's side.
;
; A bit goes with a four-phase handshake: the sender puts its data up and
; raises its clock (the PC in one write, this side data first, see below),
; the receiver takes the bit and raises its clock, the sender drops its
; lines, the receiver drops its clock (this side its clock alone, see
; below). Bytes travel most significant bit first. This side acknowledges
; with both its lines high, so that the PC, which listens again right after
; its last bit, never takes the acknowledgement for a start request (clock
; high, data low).
;
; A frame: the start handshake, 0xAA, 0x55, the length (low byte first), the
; payload. Every wait is a count: the 16 line changes of a byte share
; BIT_POLLS counts, 65,536, of 49 T-states where a count is one poll and 82
; where it is two (0.9 to 1.5 s in all); the wait for a frame to begin is
; given in ticks of 256 polls.
;
; The four lines cross separate line drivers, which skew and slew: either
; line of a side may come to the other up to some microseconds before or
; after its partner. So the data bit of the PC's is read again after its
; clock has been seen; a bit of this side's puts its data line up before
; its clock (the PC reads the data right after it sees the clock); and
; while a frame comes in this side keeps its data line up from the first
; acknowledgement to the frame's end, so that each acknowledgement after
; the first moves the clock alone: the PC, which may listen for a start
; request right after its last bit, never sees this side's clock high
; with its data low.
;
; This code runs from LINE_AT, above 0x8000, where the ULA never holds the
; Z80 up: start copies it there. A frame's payload loops keep their place
; and count in the other register set (EXX), so that BC and D stay as the
; bit loops want them between the bytes. It is written so that it runs anywhere
; (JR inside, CALL only to the names below, which are the copy's), and each
; routine's name is that of its copy.

BIT_POLLS equ 0                 ; 256 x 256 polls
LINE_AT equ 0xFE00

line_code:

; Waits until the PC's clock is low. CF on a time-out. Uses A, DE.
wait_pc_low_:
        ld de,BIT_POLLS
wpl_loop:
        IO_READ
        and PC_CLK
        ret z
        dec de
        ld a,d
        or e
        jr nz,wpl_loop
        scf
        ret

; Sends the byte in E. CF on a time-out, with the lines left low. The byte
; shifts out with a marker bit behind it: when the marker comes out, all
; eight have gone. Each bit waits in the carry (BIT and DEC leave it) until
; the PC's clock is low, then becomes the data line's value (SP_IDLE with
; the bit in bit 0), written before the clock joins it. The byte's line
; changes share one count of BIT_POLLS. Uses A, BC, D, E, HL.
tx_byte_:
        ld bc,LINE_PORT
        ld d,0xFF               ; for IO_POLL and IO_ACK
tx_byte_go_:                    ; with BC and D so already
        ld hl,BIT_POLLS
        scf
        rl e
txb_low:                        ; the PC's clock low: ready for a bit
        IO_POLL
        bit PC_CLK_BIT,a
        jr z,txb_put
        dec l
        jr nz,txb_low
        dec h
        jr nz,txb_low
        scf
        ret
txb_put:
        ld a,SP_IDLE/2
        rla
        IO_PUT                  ; the data line first, to settle before the clock
        or SP_CLK-SP_IDLE
        IO_PUT                  ; then the clock
txb_high:                       ; the PC's clock high: the bit is taken
        IO_POLL
        bit PC_CLK_BIT,a
        jr nz,txb_taken
        IO_POLL
        bit PC_CLK_BIT,a
        jr nz,txb_taken
        dec l
        jr nz,txb_high
        dec h
        jr nz,txb_high
        ld a,SP_IDLE
        IO_PUT
        scf
        ret
txb_taken:
        ld a,SP_IDLE
        IO_PUT
        sla e
        jr nz,txb_low
        or a
        ret

; Receives a byte into E. CF on a time-out, with the lines left low; else
; the data line is left up (receive_frame drops it at the frame's end). A
; marker bit shifts in ahead of the byte and comes out with the eighth; the
; carry holds it through the wait that follows (BIT and DEC leave it).
; Uses A, BC, D, E, HL.
rx_byte_:
        ld bc,LINE_PORT
        ld d,0xFF               ; for IO_POLL and IO_ACK
rx_byte_go_:                    ; with BC and D so already
        ld e,1
        ld hl,BIT_POLLS
rxb_high:                       ; the PC's clock high: a bit is up
        IO_POLL
        and PC_CLK
        jr nz,rxb_got
        IO_POLL
        and PC_CLK
        jr nz,rxb_got
        dec l
        jr nz,rxb_high
        dec h
        jr nz,rxb_high
        scf
        ret
rxb_got:
        IO_POLL                 ; the data line afresh, settled after the clock
        and PC_DAT
        add a,0xFF              ; CF = the data line
        IO_ACK                  ; the acknowledgement: the clock joins the data
        rl e                    ; CF: that was the eighth bit
rxb_low:                        ; the PC drops its lines
        IO_POLL
        bit PC_CLK_BIT,a
        jr z,rxb_done
        dec l
        jr nz,rxb_low
        dec h
        jr nz,rxb_low
        ld a,SP_IDLE
        IO_PUT
        scf
        ret
rxb_done:
        ld a,SP_IDLE+1          ; the clock drops, the data stays up
        IO_PUT
        jr nc,rxb_high
        or a
        ret

; Waits up to HL ticks for the PC's start request (clock high, data low),
; answers it and sees the PC's clock drop. CF when none came, with A = 0 for
; a time-out and A = 1 when the stop key was pressed. Uses A, B, C, DE, HL.
rx_start_:
        ld b,0
rxs_poll:
        IO_READ
        and PC_CLK|PC_DAT
        cp PC_CLK
        jr z,rxs_seen
        djnz rxs_poll
        call stop_pressed
        jr nz,rxs_stopped
        ld a,h
        or l
        jr z,rxs_timeout
        dec hl
        jr rxs_poll
rxs_seen:
        ld a,SP_BOTH
        IO_WRITE
        call wait_pc_low
        ld a,SP_IDLE
        IO_WRITE
        ret nc
rxs_timeout:
        xor a
        scf
        ret
rxs_stopped:
        ld a,1
        scf
        ret

; Asks the PC to take a frame: waits for its clock low, raises the clock with
; data low, waits up to HL ticks for the PC's answering clock, drops the
; clock. CF when the PC did not answer (A as for rx_start).
tx_start_:
        call wait_pc_low
        jr c,rxs_timeout
        ld a,SP_CLK
        IO_WRITE
        ld b,0
txs_poll:
        IO_READ
        and PC_CLK
        jr nz,txs_answered
        djnz txs_poll
        call stop_pressed
        jr nz,txs_stopped
        ld a,h
        or l
        jr z,txs_timeout
        dec hl
        jr txs_poll
txs_answered:
        ld a,SP_IDLE
        IO_WRITE
        or a
        ret
txs_timeout:
        ld a,SP_IDLE
        IO_WRITE
        jr rxs_timeout
txs_stopped:
        ld a,SP_IDLE
        IO_WRITE
        jr rxs_stopped

; Sends the frame in tx_len / tx_buf. CF when the PC did not take it all.
send_frame_:
        ld hl,START_WAIT
        call tx_start
        ret c
        ld e,0xAA
        call tx_byte
        ret c
        ld e,0x55
        call tx_byte
        ret c
        ld a,(tx_len)
        ld e,a
        call tx_byte
        ret c
        ld a,(tx_len+1)
        ld e,a
        call tx_byte
        ret c
        exx                     ; the payload's place and count in the other set
        ld hl,tx_buf
        ld bc,(tx_len)
        exx                     ; BC and D as tx_byte left them
sf_next:
        exx
        ld a,b
        or c
        jr z,sf_all
        dec bc
        ld a,(hl)
        inc hl
        exx
        ld e,a
        call tx_byte_go
        jr nc,sf_next
        ret                     ; CF: not taken
sf_all:
        exx
        or a
        ret

; Sends the one-byte frame A (a control code).
send_code_:
        ld (tx_buf),a
        ld hl,1
        ld (tx_len),hl
        jr send_frame_

; Receives one frame into rx_len / rx_buf, with a 0 after the payload.
; Waits up to HL ticks for it to begin. CF when none came whole: A = 0 time-out,
; 1 stopped by key, 2 a damaged or overlong frame.
receive_frame_:
        call rx_start
        ret c
        call rx_byte
        jr c,rf_bad
        ld a,e
        cp 0xAA
        jr nz,rf_bad
        call rx_byte
        jr c,rf_bad
        ld a,e
        cp 0x55
        jr nz,rf_bad
        call rx_byte
        jr c,rf_bad
        ld a,e
        ld (rx_len),a
        call rx_byte
        jr c,rf_bad
        ld a,e
        ld (rx_len+1),a
        ld hl,(rx_len)          ; no frame of the protocol is longer than 261
        ld de,FRAME_MAX+1
        or a
        sbc hl,de
        jr nc,rf_bad
        exx                     ; the payload's place and count in the other set
        ld hl,rx_buf
        ld de,(rx_len)
        exx
        ld d,0xFF               ; BC as rx_byte left it, D again as it wants it
rf_next:
        exx
        ld a,d
        or e
        jr z,rf_end
        dec de
        exx
        call rx_byte_go
        jr c,rf_bad
        ld a,e
        exx
        ld (hl),a
        inc hl
        exx
        jr rf_next
rf_end:
        ld (hl),0
        exx
        ld a,SP_IDLE            ; the data line down: the clock is already
        IO_WRITE
        or a
        ret
rf_bad:
        ld a,SP_IDLE
        IO_WRITE
        ld a,2
        scf
        ret
line_code_end:

        if line_code_end - line_code > 0x10000 - LINE_AT
        .error "the line code does not fit above LINE_AT"
        endif
wait_pc_low equ LINE_AT + wait_pc_low_ - line_code
tx_byte equ LINE_AT + tx_byte_ - line_code
tx_byte_go equ LINE_AT + tx_byte_go_ - line_code
rx_byte_go equ LINE_AT + rx_byte_go_ - line_code
rx_byte equ LINE_AT + rx_byte_ - line_code
rx_start equ LINE_AT + rx_start_ - line_code
tx_start equ LINE_AT + tx_start_ - line_code
send_frame equ LINE_AT + send_frame_ - line_code
send_code equ LINE_AT + send_code_ - line_code
receive_frame equ LINE_AT + receive_frame_ - line_code
