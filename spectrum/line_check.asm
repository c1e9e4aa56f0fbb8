; The line check, for tov --line-test=watch at the other end: the
; Spectrum's two lines step through the four combinations, one line
; changing about every second (both low, data, both high, clock), and the
; PC's two lines show live, row 22 the Spectrum's, row 23 the PC's. SPACE
; ends it with both lines low.

LC_TURNS equ 24000              ; turns of the loop (146 T-states) between steps: 1 s

cmd_line:
        ld hl,t_line
        call print
        xor a
        ld (lc_step),a
        dec a
        ld (lc_shown),a         ; the PC's lines not shown yet
lc_next:
        ld a,(lc_step)
        ld hl,lc_lines
        add a,l
        ld l,a
        jr nc,lc_put
        inc h
lc_put:
        ld a,(hl)
        IO_WRITE
        ld c,a                  ; bit 0 data, bit 1 clock, as for the PC's
        ld b,22
        ld hl,t_lc_zx
        call lc_show
        ld hl,LC_TURNS
lc_turn:
        IO_READ
        and PC_CLK|PC_DAT
        ld b,a
        ld a,(lc_shown)
        cp b
        call nz,lc_pc
        call stop_pressed
        jr nz,lc_end
        dec hl
        ld a,h
        or l
        jr nz,lc_turn
        ld a,(lc_step)
        inc a
        and 3
        ld (lc_step),a
        jr lc_next
lc_end:
        ld a,SP_IDLE
        IO_WRITE
        ld b,22
        call clear_row
        ld bc,(work_at)
        ld (cursor),bc
        ld hl,t_line_end
        jp say

; The PC's lines B (masks PC_DAT, PC_CLK) on row 23. Keeps HL.
lc_pc:
        push hl
        ld a,b
        ld (lc_shown),a
        ld c,0
        and PC_DAT
        jr z,lcp_clock
        inc c
lcp_clock:
        ld a,b
        and PC_CLK
        jr z,lcp_show
        set 1,c
lcp_show:
        ld b,23
        ld hl,t_lc_pc
        call lc_show
        pop hl
        ret

; Row B := the text at HL, then the lines C (bit 0 data, bit 1 clock).
lc_show:
        push bc
        push hl
        call clear_row
        pop hl
        call print
        pop bc
        push bc
        ld a,c
        and 1
        add a,'0'
        call putc
        ld hl,t_lc_clock
        call print
        pop bc
        ld a,c
        rrca
        and 1
        add a,'0'
        jp putc

lc_lines:
        db SP_IDLE,SP_IDLE+1,SP_BOTH,SP_CLK
lc_step:  db 0
lc_shown: db 0
