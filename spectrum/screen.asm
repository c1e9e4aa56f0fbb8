; The screen: an 8x8 font of our own, 32 columns and 24 rows. Row 0 is the
; title, rows 1 to 9 the menu, rows 10 to 21 the work area (which scrolls),
; rows 22 and 23 the prompt and the reason a wait ended.

ATTR_TEXT  equ 0x38             ; black on white
ATTR_TITLE equ 0x0F             ; white on blue
ATTR_MARK  equ 0x30             ; black on yellow: the cursor in a list
WORK_TOP   equ 10
WORK_END   equ 22               ; first row below the work area

; Clears the screen and writes the title.
cls:
        ld hl,0x4000
        ld de,0x4001
        ld bc,6143
        ld (hl),0
        ldir
        ld hl,0x5800
        ld de,0x5801
        ld bc,767
        ld (hl),ATTR_TEXT
        ldir
        ld hl,0x5800
        ld b,32
cls_title:
        ld (hl),ATTR_TITLE
        inc hl
        djnz cls_title
        xor a
        out (0xFE),a            ; black border
        ld bc,0
        call at
        ld hl,t_title
        call print
        ld bc,WORK_TOP*256
        jp at

; Cursor := row B, column C.
at:
        ld (cursor),bc
        ret

; Clears row B and puts the cursor at its start.
clear_row:
        ld c,0
        call at
        call row_addr
        ld c,8
clr_line:
        push hl
        ld b,32
clr_byte:
        ld (hl),0
        inc l
        djnz clr_byte
        pop hl
        inc h
        dec c
        jr nz,clr_line
        ret

; HL = the screen address of the cursor's cell (its top pixel line).
row_addr:
        ld bc,(cursor)          ; B = row, C = column
        ld a,b
        and 0x18
        or 0x40
        ld h,a
        ld a,b
        and 7
        rrca
        rrca
        rrca
        or c
        ld l,a
        ret

; Prints the NUL-terminated text at HL.
print:
        ld a,(hl)
        or a
        ret z
        push hl
        call putc
        pop hl
        inc hl
        jr print

; Prints the BC bytes at HL (a text from the PC: CR ends a line).
print_n:
        ld a,b
        or c
        ret z
        ld a,(hl)
        push hl
        push bc
        call putc
        pop bc
        pop hl
        inc hl
        dec bc
        jr print_n

; Prints the character A. CR (and LF) begin a new line; the work area
; scrolls when its last row is full.
putc:
        cp 0x0D
        jr z,newline
        cp 0x0A
        jr z,newline
        call glyph              ; DE = its 8 bytes
        call row_addr
        ld b,8
putc_line:
        ld a,(de)
        ld (hl),a
        inc de
        inc h
        djnz putc_line
        ld a,(cursor)
        inc a
        ld (cursor),a
        cp 32
        ret c
newline:
        ld a,(cursor+1)
        cp WORK_END
        jr nc,nl_below          ; the prompt rows do not scroll
        inc a
        cp WORK_END
        call nc,scroll
        jr c,nl_set
        ld a,WORK_END-1
nl_set:
        ld (cursor+1),a
        xor a
        ld (cursor),a
        ret
nl_below:
        xor a
        ld (cursor),a
        ret

; Moves the work area up by one row and clears its last row. Keeps the
; carry clear.
scroll:
        ld b,WORK_TOP
scr_row:
        push bc
        ld c,0
        ld (cursor),bc
        call row_addr
        ex de,hl                ; DE = this row
        pop bc
        push bc
        inc b
        ld c,0
        ld (cursor),bc
        call row_addr           ; HL = the row below
        ld b,8
scr_line:
        push bc
        push hl
        push de
        ld bc,32
        ldir
        pop de
        pop hl
        pop bc
        inc h
        inc d
        djnz scr_line
        pop bc
        inc b
        ld a,b
        cp WORK_END-1
        jr nz,scr_row
        call clear_row
        or a
        ret

; DE = the glyph of character A: ASCII 0x20-0x7F, and the Cyrillic letters
; of code page 866 (0x80-0xAF, 0xE0-0xF1); anything else shows as '?'.
glyph:
        cp 0x20
        jr c,gl_other
        cp 0x80
        jr c,gl_ascii
        cp 0xB0
        jr c,gl_cyr
        cp 0xE0
        jr c,gl_other
        cp 0xF2
        jr nc,gl_other
        sub 0xE0-0xB0           ; 0xE0-0xF1 follow 0x80-0xAF
gl_cyr:
        sub 0x80-0x60           ; glyphs 0x60 on
        jr gl_index
gl_other:
        ld a,'?'
gl_ascii:
        sub 0x20
gl_index:
        ld l,a
        ld h,0
        add hl,hl
        add hl,hl
        add hl,hl
        ld de,font
        add hl,de
        ex de,hl
        ret

; Prints HL in decimal, without leading zeros.
print_dec:
        ld b,0                  ; digits printed so far
        ld de,10000
        call pd_digit
        ld de,1000
        call pd_digit
        ld de,100
        call pd_digit
        ld de,10
        call pd_digit
        ld a,l
        add a,'0'
        jp putc
pd_digit:
        xor a
pd_sub:
        or a
        sbc hl,de
        jr c,pd_done
        inc a
        jr pd_sub
pd_done:
        add hl,de
        or a
        jr nz,pd_put
        cp b
        ret z                   ; a leading zero
pd_put:
        inc b
        add a,'0'
        push hl
        push bc
        call putc
        pop bc
        pop hl
        ret

; Sets the attributes of row B to A.
paint_row:
        push af
        ld l,b
        ld h,0
        add hl,hl
        add hl,hl
        add hl,hl
        add hl,hl
        add hl,hl
        ld de,0x5800
        add hl,de
        pop af
        ld b,32
pr_cell:
        ld (hl),a
        inc hl
        djnz pr_cell
        ret

; Shows the text at HL on the reason row (23) and leaves the cursor in the
; work area where it was.
say:
        push hl
        ld bc,(cursor)
        push bc
        ld b,23
        call clear_row
        pop bc
        pop hl
        push bc
        ld b,23
        ld c,0
        ld (cursor),bc
        call print
        pop bc
        ld (cursor),bc
        ret
