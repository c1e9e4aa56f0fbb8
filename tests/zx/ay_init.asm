; The AY interface made ready: register 14 selected, its latch 0x30 (both
; Spectrum lines low, the input pins let go); BC is 0xFFFD after it.
        di
        ld sp,0x6000
        ld bc,0xfffd
        ld a,14
        out (c),a
        ld b,0xbf
        ld a,0x30
        out (c),a
        ld b,0xff
        ld a,7
        out (c),a               ; select the mixer
        ld b,0xbf
        ld a,0x40
        out (c),a               ; port A as an output
        ld b,0xff
        ld a,14
        out (c),a               ; select port A
