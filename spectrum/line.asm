; The line protocol and frames, the Spectrum's side.
;
; A bit goes with a four-phase handshake: the sender puts its data and raises
; its clock in one write, the receiver takes the bit and raises its clock,
; the sender drops its lines, the receiver drops its clock. Bytes travel most
; significant bit first. This side acknowledges with both its lines high, so
; that the PC, which listens again right after its last bit, never takes the
; acknowledgement for a start request (clock high, data low).
;
; A frame: the start handshake, 0xAA, 0x55, the length (low byte first), the
; payload. Every wait is a count of polls: a line change within a frame may
; the 16 line changes of a byte may take BIT_POLLS polls between them
; (about half a second), the wait for a frame to begin is given in ticks of
; 256 polls.

BIT_POLLS equ 0                 ; 256 x 256 polls

; Waits until the PC's clock is low. CF on a time-out. Uses A, DE.
wait_pc_low:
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
; eight have gone. The byte's line changes share one count of BIT_POLLS.
; Uses A, BC, D, E, HL.
tx_byte:
        ld bc,PC_PORT
        ld hl,BIT_POLLS
        scf
        rl e
txb_bit:
        ld a,SP_CLK
        jr nc,txb_zero
        ld a,SP_BOTH
txb_zero:
        ld d,a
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
        ld a,d
        IO_WRITE                ; data and clock in one write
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
        IO_WRITE
        scf
        ret
txb_taken:
        ld a,SP_IDLE
        IO_WRITE
        sla e
        jr nz,txb_bit
        or a
        ret

; Receives a byte into E. CF on a time-out, with the lines left low. A
; marker bit shifts in ahead of the byte and comes out with the eighth; the
; carry holds it through the wait that follows (BIT and DEC leave it).
; Uses A, BC, E, HL.
rx_byte:
        ld bc,PC_PORT
        ld e,1
        ld hl,BIT_POLLS
rxb_high:                       ; the PC's clock high: a bit is up
        IO_POLL
        bit PC_CLK_BIT,a
        jr nz,rxb_got
        IO_POLL
        bit PC_CLK_BIT,a
        jr nz,rxb_got
        dec l
        jr nz,rxb_high
        dec h
        jr nz,rxb_high
        scf
        ret
rxb_got:
        and PC_DAT
        add a,0xFF              ; CF = the data line, read with the clock
        ld a,SP_BOTH
        IO_WRITE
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
        IO_WRITE
        scf
        ret
rxb_done:
        ld a,SP_IDLE
        IO_WRITE
        jr nc,rxb_high
        or a
        ret

; Waits up to HL ticks for the PC's start request (clock high, data low),
; answers it and sees the PC's clock drop. CF when none came, with A = 0 for
; a time-out and A = 1 when the stop key was pressed. Uses A, B, C, DE, HL.
rx_start:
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
tx_start:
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
send_frame:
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
        ld hl,tx_buf
        ld bc,(tx_len)
sf_next:
        ld a,b
        or c
        ret z                   ; NC: all taken
        push bc
        push hl
        ld e,(hl)
        call tx_byte
        pop hl
        pop bc
        ret c
        inc hl
        dec bc
        jr sf_next

; Sends the one-byte frame A (a control code).
send_code:
        ld (tx_buf),a
        ld hl,1
        ld (tx_len),hl
        jr send_frame

; Receives one frame into rx_len / rx_buf, with a 0 after the payload.
; Waits up to HL ticks for it to begin. CF when none came whole: A = 0 time-out,
; 1 stopped by key, 2 a damaged or overlong frame.
receive_frame:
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
        ld hl,rx_buf
        ld de,(rx_len)
rf_next:
        ld a,d
        or e
        jr z,rf_end
        push de
        push hl
        call rx_byte
        ld a,e
        pop hl
        pop de
        jr c,rf_bad
        ld (hl),a
        inc hl
        dec de
        jr rf_next
rf_end:
        ld (hl),0
        or a
        ret
rf_bad:
        ld a,2
        scf
        ret
