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
; is the PC's data (pin 3), bit 5 in the PC's clock (pin 5). The input bits
; are written as 1 so that the drivers outside can pull them. A write goes
; to 0xBFFD-style addresses: OUT (0xFD),A puts the value on the high address
; byte as well, and every value below has A15 set, A14 and A1 clear.
;
; IFACE 1: TTL lines. The PC's data and clock come in on bits 0 and 1 of the
; joystick port 0x1F (a Kempston port reads a line high as 1); the
; Spectrum's data and clock go out on bits 0 and 1 of the 8-bit latch at
; port 0xFB (the Covox latch of the Pentagon and its kin).

        if IFACE = 0
PC_DAT  equ 0x10
PC_CLK  equ 0x20
PC_CLK_BIT equ 5
PC_PORT equ 0xFFFD
SP_IDLE equ 0xB0                ; both lines low
SP_CLK  equ 0xB2                ; clock high, data low: a start request
SP_BOTH equ 0xB3                ; both high: an acknowledgement, or a 1 bit

IO_READ macro                   ; A = the PC's lines, raw (mask PC_CLK, PC_DAT)
        ld a,0xFF
        in a,(0xFD)
        endm

IO_POLL macro                   ; the same as IO_READ, with BC = PC_PORT
        in a,(c)
        endm

IO_WRITE macro                  ; the Spectrum's lines := A (one of SP_*)
        out (0xFD),a
        endm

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
PC_PORT equ 0x001F
SP_IDLE equ 0x00
SP_CLK  equ 0x02
SP_BOTH equ 0x03

IO_READ macro
        in a,(0x1F)
        endm

IO_POLL macro
        in a,(c)
        endm

IO_WRITE macro
        out (0xFB),a
        endm

io_init:
        ld a,SP_IDLE
        IO_WRITE
        ret
        endif
