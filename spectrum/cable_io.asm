; The cable interface: the only code that touches the cable's ports.
;
; Four lines: the PC's data and clock come in, the Spectrum's data and clock
; go out. The rest of the program sees them only through what is defined
; here: io_init, and the macros IO_READ (A := the PC's lines, to be masked
; with PC_CLK and PC_DAT), IO_POLL (the same, faster, with BC = PC_PORT) and
; IO_WRITE (the Spectrum's lines := A, one of SP_IDLE, SP_CLK and SP_BOTH).
; They are macros because the bit loops poll the lines with them, where a
; call would cost more than the poll.
;
; IFACE 0 (default): AY register 14, the 128K models' KEYPAD socket. Bit 0
; out is the Spectrum's data (pin 2), bit 1 out its clock (pin 4); bit 4 in
; is the PC's data (pin 3), bit 5 in the PC's clock (pin 5). Every write
; keeps the other bits as the 128K's ROM leaves them: 1 on the input bits
; (4-7), so that the drivers outside can pull them, and 1 on the RS-232
; outputs (bits 2 and 3), the idle level of a serial line. A read goes to
; 0xFFFD (A15 and A14 high, A1 low), a write to 0xBFFD (A14 low): IN A,(n)
; puts A on the high address byte, so a read loads A with 0xFF first, and
; a write goes by OUT (C),A with BC = LINE_PORT (a value of 0xFC or more
; on the high byte would select a register).
;
; IFACE 1: TTL lines. The PC's data and clock come in on bits 0 and 1 of the
; joystick port 0x1F, the Spectrum's data and clock go out on bits 0 and 1
; of the 8-bit latch at port 0xFB (the Covox latch of the Pentagon and its
; kin; on a Sinclair machine 0xFB is the ZX Printer's port, so the variant
; is for the clones). A standard Kempston interface pulls its inputs up
; and inverts them, a pin at 0 V reading 1: the reads invert again. With
; --equ TTL_PLAIN=1 the reads are taken as they come, for a port that
; reads a line high as 1.
;
; The bit loops keep BC = LINE_PORT and D = 0xFF and use IO_POLL, IO_PUT
; and IO_ACK; elsewhere IO_READ and IO_WRITE keep every register but A.

        if IFACE = 0
PC_DAT  equ 0x10
PC_CLK  equ 0x20
PC_CLK_BIT equ 5
PC_DAT_BIT equ 4
LINE_PORT equ 0xBFFD
SP_IDLE equ 0xFC                ; both lines low
SP_CLK  equ 0xFE                ; clock high, data low: a start request
SP_BOTH equ 0xFF                ; both high: an acknowledgement, or a 1 bit

IO_READ macro                   ; A = the PC's lines, raw (mask PC_CLK, PC_DAT)
        ld a,0xFF
        in a,(0xFD)
        endm

IO_POLL macro                   ; the same as IO_READ, with D = 0xFF
        ld a,d
        in a,(0xFD)
        endm

IO_PUT macro                    ; the Spectrum's lines := A, with BC = LINE_PORT
        out (c),a
        endm

IO_ACK macro                    ; the Spectrum's lines := SP_BOTH (= D, 0xFF)
        out (c),d
        endm

IO_IDLE macro                   ; the Spectrum's lines := SP_IDLE (= H), flags kept
        out (c),h
        endm

IO_KEEP macro                   ; the Spectrum's lines := SP_IDLE+1 (= C, 0xFD)
        out (c),c
        endm

IO_WRITE macro                  ; the Spectrum's lines := A (one of SP_*)
        push bc
        ld bc,LINE_PORT
        out (c),a
        pop bc
        endm

        if (LINE_PORT & 0xFF) != SP_IDLE+1
        .error "IO_KEEP writes the port's low byte"
        endif

io_init:                        ; port A an output, register 14 selected, lines low
        ld bc,0xFFFD
        ld a,7
        out (c),a
        ld b,0xBF
        ld a,0x7F               ; port A output, the sound channels off
        out (c),a
        ld b,0xFF
        ld a,14
        out (c),a
        ld a,SP_IDLE
        IO_WRITE
        ret
        else
PC_DAT  equ 0x01
PC_CLK  equ 0x02
PC_CLK_BIT equ 1
PC_DAT_BIT equ 0
LINE_PORT equ 0x001F
SP_IDLE equ 0x00
SP_CLK  equ 0x02
SP_BOTH equ 0x03

        if defined TTL_PLAIN
IO_READ macro
        in a,(0x1F)
        endm
        else
IO_READ macro                   ; a Kempston port reads a line high as 0
        in a,(0x1F)
        cpl
        endm
        endif

IO_POLL macro
        IO_READ
        endm

IO_PUT macro
        out (0xFB),a
        endm

IO_ACK macro
        ld a,SP_BOTH
        out (0xFB),a
        endm

IO_IDLE macro                   ; flags kept
        ld a,SP_IDLE
        out (0xFB),a
        endm

IO_KEEP macro
        ld a,SP_IDLE+1
        out (0xFB),a
        endm

IO_WRITE macro
        out (0xFB),a
        endm

io_init:
        ld a,SP_IDLE
        IO_WRITE
        ret
        endif
