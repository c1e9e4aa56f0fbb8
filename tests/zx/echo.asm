; Echoes the PC's lines back on the Spectrum's: PC data on Spectrum data,
; PC clock on Spectrum clock, through AY register 14, for ever.
; pasmo --bin echo.asm echo.bin (from this directory), then
; tov-zx --bin=echo.bin --listen=PATH and tov --busy-poll --port=unix2:PATH.
        org 0x6000
        include "ay_init.asm"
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
