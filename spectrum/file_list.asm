; Choosing files on the disk to send: the disk's catalogue as a list, a page
; at a time, with a cursor and marks.

LIST_ROWS equ 12                ; files on one page of the list

; The disk's files in a list to choose from; the chosen ones go to the PC.
cmd_send:
        call cat_load
        jp c,fail_reason
        call entry_count
        ld hl,cat_buf           ; the live entries
        ld de,list
        ld b,a
        ld c,0
        xor a
        ld (list_count),a
        ld a,b
        or a
        jr z,cs_listed
cs_entry:
        ld a,(hl)
        cp 1
        jr z,cs_skip
        ld a,c
        ld (de),a
        inc de
        ld a,(list_count)
        inc a
        ld (list_count),a
cs_skip:
        push de
        ld de,16
        add hl,de
        pop de
        inc c
        djnz cs_entry
cs_listed:
        ld a,(list_count)
        or a
        ld hl,t_no_files
        jp z,say
        ld hl,marks
        ld b,128
cs_clear:
        ld (hl),0
        inc hl
        djnz cs_clear
        xor a
        ld (list_top),a
        ld (list_at),a
        ld hl,t_choose
        call say
cs_draw:
        call draw_list
cs_key:
        call get_key
        call upper
        cp K_DOWN
        jr z,cs_down
        cp '6'
        jr z,cs_down
        cp K_UP
        jr z,cs_up
        cp '7'
        jr z,cs_up
        cp K_ENTER
        jr z,cs_mark
        cp 'A'
        jr z,cs_all
        cp 'S'
        jr z,cs_go
        cp ' '
        jr nz,cs_key
        jp cs_back
cs_mark:
        ld a,(list_at)
        ld l,a
        ld h,marks/256
        ld a,(hl)
        xor 1
        ld (hl),a
cs_down:
        ld a,(list_count)
        ld b,a
        ld a,(list_at)
        inc a
        cp b
        jr nc,cs_draw
        ld (list_at),a
        jr cs_draw
cs_up:
        ld a,(list_at)
        or a
        jr z,cs_draw
        dec a
        ld (list_at),a
        jr cs_draw
cs_all:
        ld a,(list_count)
        ld b,a
        ld hl,marks
cs_all_one:
        ld (hl),1
        inc hl
        djnz cs_all_one
        jr cs_draw
cs_go:                          ; the chosen files, or the one at the cursor
        ld a,(list_count)
        ld b,a
        ld c,0
        ld hl,marks
        ld de,send_list
cs_pick:
        ld a,(hl)
        or a
        jr z,cs_unpicked
        push hl
        ld a,c
        ld l,a
        ld h,list/256
        ld a,(hl)
        ld (de),a
        inc de
        pop hl
cs_unpicked:
        inc hl
        inc c
        djnz cs_pick
        ld a,e
        sub send_list%256
        jr nz,cs_count
        ld a,(list_at)
        ld l,a
        ld h,list/256
        ld a,(hl)
        ld (send_list),a
        ld a,1
cs_count:
        ld (send_count),a
        call clear_work
        ld hl,t_sending
        call say
        call send_batch
        jp c,fail_reason
        ld hl,t_sent_all
        jp say
cs_back:
        call clear_work
        ld b,23
        jp clear_row

; Clears the work area and puts the cursor at its top.
clear_work:
        ld b,WORK_TOP
cw_row:
        push bc
        call clear_row
        pop bc
        push bc
        ld a,ATTR_TEXT
        call paint_row
        pop bc
        inc b
        ld a,b
        cp WORK_END
        jr nz,cw_row
        ld bc,WORK_TOP*256
        jp at

; One page of the disk's list, the cursor's row marked.
draw_list:
        ld a,(list_at)          ; the page that holds the cursor
        ld b,a
        ld a,(list_top)
        cp b
        jr z,dl_top
        jr c,dl_below
        ld a,b
        jr dl_set
dl_below:
        add a,LIST_ROWS-1
        cp b
        jr nc,dl_top
        ld a,b
        sub LIST_ROWS-1
dl_set:
        ld (list_top),a
dl_top:
        call clear_work
        ld a,(list_top)
        ld c,a
        ld b,WORK_TOP
dl_row:
        ld a,(list_count)
        cp c
        ret z
        push bc
        ld a,ATTR_TEXT
        ld e,a
        ld a,(list_at)
        cp c
        jr nz,dl_paint
        ld e,ATTR_MARK
dl_paint:
        ld a,e
        push bc
        call paint_row
        pop bc
        ld c,0
        call at
        pop bc
        push bc
        ld l,c
        ld h,marks/256
        ld a,(hl)
        or a
        ld a,' '
        jr z,dl_mark
        ld a,'*'
dl_mark:
        call putc
        ld a,' '
        call putc
        pop bc
        push bc
        ld l,c
        ld h,list/256
        ld a,(hl)
        call entry_at
        ld bc,8
        call print_n
        ld a,'.'
        call putc
        ld a,(hl)
        push hl
        call putc
        ld a,' '
        call putc
        pop hl
        ld de,5
        add hl,de
        ld l,(hl)
        ld h,0
        call print_dec
        pop bc
        inc c
        inc b
        ld a,b
        cp WORK_TOP+LIST_ROWS
        jr nz,dl_row
        ret
