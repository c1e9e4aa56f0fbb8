; Echoes the PC's lines back on the Spectrum's: PC data on Spectrum data,
; PC clock on Spectrum clock, through AY register 14, for ever.
        org 0x6000
        di
        ld sp,0x6000
        ld bc,0xfffd
        ld a,14
        out (c),a
        ld b,0xbf
        ld a,0x30
        out (c),a               ; port A's latch: lines low, input pins let go
        ld b,0xff
        ld a,7
        out (c),a               ; select the mixer
        ld b,0xbf
        ld a,0x40
        out (c),a               ; port A as an output
        ld b,0xff
        ld a,14
        out (c),a               ; select port A
loop:   ld b,0xff
        in a,(c)                ; PC data on bit 4, PC clock on bit 5
        rrca
        rrca
        rrca
        rrca
        and 3
        or 0x30                 ; keep the input pins let go
        ld b,0xbf
        out (c),a               ; Spectrum data on bit 0, clock on bit 1
        jr loop
