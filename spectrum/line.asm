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
; BIT_POLLS counts, 65,536, of 43 T-states while receiving and 52 while
; sending (0.8 and 1.0 s in all); the wait for a frame to begin is given in
; ticks of 256 polls.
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
; Z80 up: start copies it there. The byte loops keep their place and count
; in the other register set (EXX), so that BC, D and H stay as the bit
; loops want them between the bytes. It is written so that it runs at
; LINE_AT (JR inside, CALL and JP only to the names below, which are the
; copy's), and each routine's name is that of its copy.

BIT_POLLS equ 0                 ; 256 x 256 polls
LINE_AT equ 0xFC00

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

; The bit loops. A byte's eight bits run straight through, each written out
; (TX_BIT, RX_BIT), with BC = LINE_PORT and D = 0xFF for IO_POLL and IO_ACK:
; 119 T-states a bit sent and 116 a bit received when the PC answers at
; once. Each wait for the PC's clock is a first poll, which finds it as
; wanted when the PC answers within a few of its accesses, and else a JR
; to a stub (SLOW) that calls a polling loop below, which counts down the
; byte's count of BIT_POLLS, and JRs back into the bit. When the count runs
; out, the loop drops the call's return address, puts the lines low and
; returns CF from tx_bytes or rx_bytes. The rx count is HL, the tx count DE
; of the other set.

; Sends the bit in the carry: waits for the PC's clock low, puts the data
; line up (SP_IDLE with the bit in bit 0), then the clock beside it, waits
; for the PC's clock high (the bit is taken) and drops both lines. The next
; bit goes into the carry while the PC answers. H = SP_IDLE, L = SP_IDLE/2.
TX_BIT  macro wl, gl, wh, gh, near
        IO_POLL
        bit PC_CLK_BIT,a
        if near
        jr nz,wl                ; BIT and the slow wait leave the carry
        else
        call nz,tx_wait_low
        endif
gl:
        ld a,l                  ; SP_IDLE/2
        rla
        IO_PUT                  ; the data line first, to settle before the clock
        or SP_CLK-SP_IDLE
        IO_PUT                  ; then the clock
        sla e                   ; the next bit
        IO_POLL
        bit PC_CLK_BIT,a
        if near
        jr z,wh
        else
        call z,tx_wait_high
        endif
gh:
        IO_IDLE
        endm

; A bit's two slow waits: into the counting loop and back into the bit.
SLOW    macro w1, g1, loop1, w2, g2, loop2, near
        if near
w1:     call loop1
        jr g1
w2:     call loop2
        jr g2
        endif
        endm

; Takes a bit: waits for the PC's clock high, reads the data line afresh
; (settled after the clock), acknowledges with both lines, waits for the
; PC's clock low and drops the clock alone: the data line stays up through
; the frame. The data bit joins E where the line reads it (PC_DAT) and E
; turns left by one: after the eighth a turn by PC_DAT_BIT's complement
; puts the byte in place, in E. STEP: 0 the first bit (E holds nothing
; yet), 1 the next six, 2 the eighth.
RX_BIT  macro step, wh, gh, wl, gl, near
        IO_POLL
        and PC_CLK
        if near
        jr z,wh
        else
        call z,rx_wait_high
        endif
gh:
        IO_POLL                 ; the data line afresh, settled after the clock
        and PC_DAT
        if step != 0
        or e
        endif
        if step != 2
        rlca
        else
        if PC_DAT_BIT = 4
        rlca
        rlca
        rlca
        rlca
        endif
        endif
        ld e,a
        IO_ACK                  ; the acknowledgement: the clock joins the data
        IO_POLL
        and PC_CLK
        if near
        jr nz,wl
        else
        call nz,rx_wait_low
        endif
gl:
        IO_KEEP                 ; the clock drops, the data stays up
        endm

        if PC_DAT_BIT != 4 && PC_DAT_BIT != 0
        .error "RX_BIT turns the data bit from bit 4 or bit 0"
        endif

; Which bits reach their slow waits by JR (the others call the loops
; directly, 3 T-states slower a wait): the stubs lie before a byte's first
; half and after its second, out of JR's reach for the longer TTL bits.
NEAR0   equ 1
NEAR1   equ 1
NEAR2   equ 1
NEAR3   equ 1
NEAR4   equ IFACE = 0
NEAR5   equ 1
NEAR6   equ 1
NEAR7   equ 1

; Sends the DE bytes at HL (DE > 0). CF when the PC stopped taking them,
; with the lines left low. The place and count stay in the other set.
tx_bytes_:
        call djnz_count
        exx
        ld bc,LINE_PORT
        ld d,0xFF
        ld hl,SP_IDLE*256+SP_IDLE/2 ; for IO_IDLE and the data line
        exx
        jr txs_byte
        SLOW txl0, txL0, tx_wait_low, txh0, txH0, tx_wait_high, NEAR0
        SLOW txl1, txL1, tx_wait_low, txh1, txH1, tx_wait_high, NEAR1
        SLOW txl2, txL2, tx_wait_low, txh2, txH2, tx_wait_high, NEAR2
        SLOW txl3, txL3, tx_wait_low, txh3, txH3, tx_wait_high, NEAR3
txs_byte:
        ld a,(hl)
        inc hl
        ld de,BIT_POLLS         ; the byte's count
        exx
        ld e,a
        sla e                   ; the first bit
        TX_BIT txl0, txL0, txh0, txH0, NEAR0
        TX_BIT txl1, txL1, txh1, txH1, NEAR1
        TX_BIT txl2, txL2, txh2, txH2, NEAR2
        TX_BIT txl3, txL3, txh3, txH3, NEAR3
        TX_BIT txl4, txL4, txh4, txH4, NEAR4
        TX_BIT txl5, txL5, txh5, txH5, NEAR5
        TX_BIT txl6, txL6, txh6, txH6, NEAR6
        TX_BIT txl7, txL7, txh7, txH7, NEAR7
        exx
        dec b
        jp nz,txs_again
        dec c
        jp nz,txs_again
        or a
        ret
        SLOW txl4, txL4, tx_wait_low, txh4, txH4, tx_wait_high, NEAR4
        SLOW txl5, txL5, tx_wait_low, txh5, txH5, tx_wait_high, NEAR5
        SLOW txl6, txL6, tx_wait_low, txh6, txH6, tx_wait_high, NEAR6
        SLOW txl7, txL7, tx_wait_low, txh7, txH7, tx_wait_high, NEAR7

; Receives DE bytes to HL (DE > 0). CF on a time-out, with the lines left
; low; else the data line is left up (receive_frame drops it at the
; frame's end). The place and count stay in the other set.
rx_bytes_:
        call djnz_count
        exx
        ld bc,LINE_PORT
        ld d,0xFF
        jr rxs_byte
        SLOW rxh0, rxH0, rx_wait_high, rxl0, rxL0, rx_wait_low, NEAR0
        SLOW rxh1, rxH1, rx_wait_high, rxl1, rxL1, rx_wait_low, NEAR1
        SLOW rxh2, rxH2, rx_wait_high, rxl2, rxL2, rx_wait_low, NEAR2
        SLOW rxh3, rxH3, rx_wait_high, rxl3, rxL3, rx_wait_low, NEAR3
rxs_byte:
        ld hl,BIT_POLLS         ; the byte's count
        RX_BIT 0, rxh0, rxH0, rxl0, rxL0, NEAR0
        RX_BIT 1, rxh1, rxH1, rxl1, rxL1, NEAR1
        RX_BIT 1, rxh2, rxH2, rxl2, rxL2, NEAR2
        RX_BIT 1, rxh3, rxH3, rxl3, rxL3, NEAR3
        RX_BIT 1, rxh4, rxH4, rxl4, rxL4, NEAR4
        RX_BIT 1, rxh5, rxH5, rxl5, rxL5, NEAR5
        RX_BIT 1, rxh6, rxH6, rxl6, rxL6, NEAR6
        RX_BIT 2, rxh7, rxH7, rxl7, rxL7, NEAR7
        ld a,e
        exx
        ld (hl),a
        inc hl
        djnz rxs_next
        dec c
        jr z,rxs_all
rxs_next:
        exx
        jp rxs_again
rxs_all:
        or a
        ret
        SLOW rxh4, rxH4, rx_wait_high, rxl4, rxL4, rx_wait_low, NEAR4
        SLOW rxh5, rxH5, rx_wait_high, rxl5, rxL5, rx_wait_low, NEAR5
        SLOW rxh6, rxH6, rx_wait_high, rxl6, rxL6, rx_wait_low, NEAR6
        SLOW rxh7, rxH7, rx_wait_high, rxl7, rxL7, rx_wait_low, NEAR7

; The count DE (> 0) as DJNZ takes it: B the last part, C the turns of 256.
; Keeps HL.
djnz_count_:
        ld b,e
        dec de
        inc d
        ld c,d
        ret

; The bit loops' slow waits, called from the stubs: 43 T-states a count
; while receiving, 52 while sending.
tx_wait_low_:                    ; for the PC's clock low, the carry kept
        IO_POLL
        bit PC_CLK_BIT,a
        ret z
        exx
        dec e
        exx
        jr nz,tx_wait_low_
        exx
        dec d
        exx
        jr nz,tx_wait_low_
        jr bits_out
tx_wait_high_:                   ; for the PC's clock high
        IO_POLL
        bit PC_CLK_BIT,a
        ret nz
        exx
        dec e
        exx
        jr nz,tx_wait_high_
        exx
        dec d
        exx
        jr nz,tx_wait_high_
        jr bits_out
rx_wait_high_:                   ; for the PC's clock high
        IO_POLL
        and PC_CLK
        ret nz
        dec l
        jr nz,rx_wait_high_
        dec h
        jr nz,rx_wait_high_
        jr bits_out
rx_wait_low_:                    ; for the PC's clock low
        IO_POLL
        and PC_CLK
        ret z
        dec l
        jr nz,rx_wait_low_
        dec h
        jr nz,rx_wait_low_
bits_out:                       ; the count ran out: out of the bit loop
        pop af
        ld a,SP_IDLE
        IO_PUT
        scf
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
; The two marks go just before tx_len, so that the frame lies whole in memory.
send_frame_:
        ld hl,START_WAIT
        call tx_start
        ret c
        ld hl,0x55AA
        ld (tx_len-2),hl
        ld hl,(tx_len)
        ld de,4
        add hl,de
        ex de,hl
        ld hl,tx_len-2
        jp tx_bytes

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
        ld a,0xAA
        call rf_mark
        jr c,rf_bad
        ld a,0x55
        call rf_mark
        jr c,rf_bad
        ld hl,rx_len
        ld de,2
        call rx_bytes
        jr c,rf_bad
        ld hl,(rx_len)          ; no frame of the protocol is longer than 261
        ld de,FRAME_MAX+1
        or a
        sbc hl,de
        jr nc,rf_bad
        ld de,(rx_len)
        ld a,d
        or e
        jr z,rf_end
        ld hl,rx_buf
        call rx_bytes
        jr c,rf_bad
rf_end:
        ld hl,(rx_len)
        ld de,rx_buf
        add hl,de
        ld (hl),0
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

; Receives one byte, NC when it is A.
rf_mark_:
        push af
        ld hl,rx_mark
        ld de,1
        call rx_bytes
        pop de                  ; D = the byte wanted
        ret c
        ld a,(rx_mark)
        cp d
        ret z
        scf
        ret
line_code_end:

        if line_code_end - line_code > 0x10000 - LINE_AT
        .error "the line code does not fit above LINE_AT"
        endif
wait_pc_low equ LINE_AT + wait_pc_low_ - line_code
tx_bytes equ LINE_AT + tx_bytes_ - line_code
rx_bytes equ LINE_AT + rx_bytes_ - line_code
djnz_count equ LINE_AT + djnz_count_ - line_code
tx_wait_low equ LINE_AT + tx_wait_low_ - line_code
tx_wait_high equ LINE_AT + tx_wait_high_ - line_code
rx_wait_high equ LINE_AT + rx_wait_high_ - line_code
rx_wait_low equ LINE_AT + rx_wait_low_ - line_code
txs_again equ LINE_AT + txs_byte - line_code
rxs_again equ LINE_AT + rxs_byte - line_code
rf_mark equ LINE_AT + rf_mark_ - line_code
rx_start equ LINE_AT + rx_start_ - line_code
tx_start equ LINE_AT + tx_start_ - line_code
send_frame equ LINE_AT + send_frame_ - line_code
send_code equ LINE_AT + send_code_ - line_code
receive_frame equ LINE_AT + receive_frame_ - line_code
