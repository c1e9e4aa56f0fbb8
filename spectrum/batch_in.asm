; Receiving the batch of files that the PC sends after an O or a D command.
;
; The PC announces the batch with [ESC, 'd', n, n, 0], answered by SYN. For
; each file this side asks with 'C' for block 1 and with ACK for each next
; block; NAK (or 'C' again, for block 1) asks for a damaged or missing block
; once more. Block k carries bytes (k - 1) * 256 on of the file image (the
; 17-byte header, then the sectors), so a disk sector is complete when the
; first 17 bytes of the next block are in, and the file goes to the disk a
; track at a time. After the last block comes EOT; the file's last sectors
; are written and it enters the catalogue before the EOT is acknowledged. A blank in answer to
; 'C' ends the batch.
;
; Into RAM instead (the catalogue text of D): the image goes to text_buf, as
; far as it fits.

BLOCK_TRIES equ 8               ; bad or missing blocks in a row before giving up

; Receives a batch: A = 0 onto the disk (whose catalogue cat_load has
; read), 1 into text_buf. NC when the batch ended as it should, else CF and
; the reason in A. files_in counts the files.
fetch_batch:
        ld (fb_mode),a
        xor a
        ld (files_in),a
        ld b,16                 ; frames looked at for the announcement
fb_look:
        push bc
        ld hl,(batch_wait)
        call receive_frame
        pop bc
        jr nc,fb_frame
        cp 2
        jr z,fb_again
        cp 1
        ld a,R_STOPPED
        scf
        ret z
        ld a,(fb_mode)          ; an O that matches nothing brings no answer;
        or a                    ; a D always brings one
        ld a,R_NOTHING
        scf
        ret z
        ld a,R_SILENT
        scf
        ret
fb_frame:
        ld hl,(rx_len)
        ld de,5
        or a
        sbc hl,de
        jr nz,fb_other
        ld hl,(rx_buf)
        ld de,'d'*256+C_ESC
        or a
        sbc hl,de
        jr z,fb_accept
fb_other:
        push bc
        call is_break
        pop bc
        scf
        ret z
fb_again:
        djnz fb_look
        ld a,R_SILENT
        scf
        ret
fb_accept:
        ld a,C_SYN
        call send_code
        ld bc,(cursor)          ; the count line
        ld hl,t_files_coming
        call print
        ld a,(rx_buf+3)
        ld l,a
        ld h,0
        call print_dec
        call newline

fb_file:                        ; block 1 of the next file, or the end
        ld hl,1
        ld (blk_k),hl
        ld a,C_ASK
        ld (ask),a
        xor a
        ld (tries),a
        ld (at_eot),a
fb_ask:
        ld a,(ask)
        ld (tx_buf),a
        ld hl,1
        ld (tx_len),hl
        call exchange
        jr nc,fb_reply
        cp R_STOPPED
        jp z,fb_cancel
fb_missing:                     ; nothing came, or nothing sound
        ld a,(tries)
        inc a
        ld (tries),a
        cp BLOCK_TRIES
        ld a,R_SILENT
        jp nc,fb_fail
        call ask_again
        jr fb_ask

fb_reply:
        ld hl,(blk_k)
        dec hl
        ld a,h
        or l
        jr nz,fb_not_first
        ld a,(ask)              ; a blank to 'C' for block 1 ends the batch
        cp C_ASK
        jr nz,fb_not_first
        ld a,C_BLANK
        call is_code
        jr nz,fb_not_first
        call settle             ; the PC's other blanks
        or a
        ret
fb_not_first:
        call is_break
        jp z,fb_fail
        ld a,C_BLANK
        call is_code
        ld a,R_BROKEN
        jp z,fb_fail
        ld a,(rx_buf)           ; EOT: a frame of any length that begins with it
        cp C_EOT
        jr nz,fb_block
        ld a,(at_eot)
        or a
        jp nz,fb_eot
        ld a,(files_in)         ; the ACK of the last EOT was lost: again
        or a
        jr z,fb_missing
        ld a,C_ACK
        call send_code
        jr fb_ask
fb_block:
        ld hl,(rx_len)          ; the announcement again: our SYN was lost
        ld de,5
        or a
        sbc hl,de
        jr nz,fb_sound
        ld hl,(rx_buf)
        ld de,'d'*256+C_ESC
        or a
        sbc hl,de
        jr nz,fb_sound
        ld a,C_SYN
        call send_code
        jp fb_ask
fb_sound:
        call check_block
        jr nz,fb_missing
        ld hl,(blk_k)
        cp l
        jr z,fb_take
        inc a                   ; the block before, again: our ACK was lost
        cp l
        jp nz,fb_missing
        dec hl
        ld a,h
        or l
        jp z,fb_missing
        ld a,C_ACK
        ld (ask),a
        jp fb_ask

fb_take:
        xor a
        ld (tries),a
        ld a,C_ACK
        ld (ask),a
        ld hl,(blk_k)
        ld a,h
        or a
        jr nz,fb_later
        dec l
        jr nz,fb_later
        call first_block
        jp c,fb_refuse
        jr fb_taken
fb_later:
        call later_block
        jp c,fb_refuse
fb_taken:
        call show_progress
        call stop_pressed       ; SPACE between blocks breaks the batch off
        jp nz,fb_cancel
        ld hl,(blk_k)           ; past the last block: EOT is due
        ld de,(blk_last)
        or a
        sbc hl,de
        jr c,fb_next
        ld a,1
        ld (at_eot),a
fb_next:
        ld hl,(blk_k)
        inc hl
        ld (blk_k),hl
        jp fb_ask

fb_eot:
        ld a,(fb_mode)
        or a
        jr nz,fb_whole
        call write_run          ; the last sectors, then the catalogue
        call nc,cat_add
        jp c,fb_refuse          ; not on the disk: not acknowledged
fb_whole:
        ld a,C_ACK              ; the file is whole: acknowledge its EOT
        call send_code
        ld hl,t_ok
        call print
        call newline
        ld hl,files_in
        inc (hl)
        jp fb_file

fb_refuse:                      ; no room on the disk, or it failed: break off
        push af
        ld a,C_CAN
        call send_code
        call settle
        pop af
        scf
        ret
fb_cancel:
        ld a,C_CAN
        call send_code
        call settle
        ld a,R_STOPPED
fb_fail:
        scf
        ret

; The code that asks once more: 'C' for block 1, else NAK.
ask_again:
        ld hl,(blk_k)
        dec hl
        ld a,h
        or l
        ld a,C_ASK
        jr z,aa_set
        ld a,C_NAK
aa_set:
        ld (ask),a
        ret

; Block 1: the header. CF with the reason when the disk has no room.
first_block:
        ld hl,rx_buf+3
        ld de,hdr
        ld bc,17
        ldir
        ld a,(hdr+14)
        ld l,a
        ld h,0
        inc hl
        ld (blk_last),hl
        call show_name
        ld a,(fb_mode)
        or a
        jr nz,fbk_ram
        ld a,(hdr+14)
        call room_for
        ld a,R_DISK
        scf
        ret nz
        ld de,(SYS_FREE_SECTOR) ; E = sector, D = track
        call norm_pos
        ld (file_pos),de
        call run_begin
        ld hl,rx_buf+3+17       ; the first 239 bytes of sector 0
        ld de,(sec_at)
        ld bc,239
        ldir
        or a
        ret
fbk_ram:
        ld hl,rx_buf+3
        ld de,text_buf
        ld bc,256
        ldir
        or a
        ret

; Block k > 1: its first 17 bytes complete the sector before, which goes to
; the disk with its track; the rest begin the next. CF and the reason when
; a write failed.
later_block:
        ld a,(fb_mode)
        or a
        jr nz,lb_ram
        ld hl,(sec_at)
        ld de,239
        add hl,de
        ex de,hl
        ld hl,rx_buf+3
        ld bc,17
        ldir
        call sector_done
        ret c
        ld hl,rx_buf+3+17
        ld de,(sec_at)
        ld bc,239
        ldir
        or a
        ret
lb_ram:
        ld hl,(blk_k)           ; image bytes (k - 1) * 256 on
        dec hl
        ld a,h
        or a
        ret nz
        ld a,l
        cp TEXT_PAGES
        ret nc                  ; past the room: not kept
        add a,text_buf/256
        ld d,a
        ld e,0
        ld hl,rx_buf+3
        ld bc,256
        ldir
        or a
        ret

; The file's line: its name and type, and the blocks to come.
show_name:
        ld hl,hdr
        ld bc,8
        call print_n
        ld a,'.'
        call putc
        ld a,(hdr+8)
        call putc
        ld a,' '
        call putc
        ld hl,(cursor)
        ld (progress_at),hl
        ret

; The block just taken, of the file's blocks: "k/n".
show_progress:
        ld hl,(progress_at)
        ld (cursor),hl
        ld hl,(blk_k)
        call print_dec
        ld a,'/'
        call putc
        ld hl,(blk_last)
        call print_dec
        ld a,' '
        jp putc
