; Sending files from the disk to the PC.
;
; The batch opens with [ESC, 'd', n, n, 0]; the PC answers with SYN codes and
; asks for each file with 'C'. A file goes as its Hobeta image (the header
; made from its catalogue entry, then its sectors) in blocks of 256 bytes:
; block k carries image bytes (k - 1) * 256 on, blocks 1 to S + 1 (a file
; without sectors still goes as two), each sent until the PC answers ACK,
; then EOT, which the PC acknowledges once the file is stored. A blank in
; answer to the PC's next 'C' ends the batch. Sectors are read a track at a
; time as the blocks need them.

SEND_TRIES equ 10               ; sendings of one block before giving up

; Sends the catalogue entries listed in send_list (send_count of them).
; NC when the PC stored them all, else CF and the reason in A.
send_batch:
        ld hl,5
        ld (tx_len),hl
        ld a,C_ESC
        ld (tx_buf),a
        ld a,'d'
        ld (tx_buf+1),a
        ld a,(send_count)
        ld (tx_buf+2),a
        ld (tx_buf+3),a
        xor a
        ld (tx_buf+4),a
        ld (files_out),a
        call exchange
        ret c
        call is_break
        scf
        ret z
        ld hl,send_list
        ld (sb_next),hl
sb_file:
        call await_ask
        ret c
        ld a,(files_out)
        ld hl,send_count
        cp (hl)
        jr z,sb_end
        ld hl,(sb_next)
        ld a,(hl)
        inc hl
        ld (sb_next),hl
        call send_file
        ret c
        ld hl,files_out
        inc (hl)
        jr sb_file
sb_end:
        ld a,C_BLANK            ; no more files
        call send_code
        call settle             ; the PC's CAN burst that closes its side
        or a
        ret

; Waits for the PC's 'C', passing over its SYN and ACK codes. CF and the
; reason when it does not come.
await_ask:
        ld b,16
aw_next:
        push bc
        ld hl,(reply_wait)
        call receive_frame
        pop bc
        jr c,aw_none
        ld a,C_ASK
        push bc
        call is_code
        pop bc
        ret z
        push bc
        call is_break
        pop bc
        scf
        ret z
        djnz aw_next
aw_silent:
        ld a,R_SILENT
        scf
        ret
aw_none:
        cp 2
        jr z,aw_next
        cp 1
        jr nz,aw_silent
        ld a,R_STOPPED
        scf
        ret

; Sends catalogue entry A.
send_file:
        call entry_at
        push hl
        ld de,hdr               ; name, type, start, length
        ld bc,13
        ldir
        xor a
        ld (de),a
        inc de
        ld a,(hl)               ; sectors
        ld (de),a
        inc hl
        ld e,(hl)               ; first sector, first track
        inc hl
        ld d,(hl)
        call norm_pos
        call run_begin
        pop hl
        call seal_header
        ld a,(hdr+14)
        ld l,a
        ld h,0
        inc hl
        or a
        jr nz,sf_blocks
        inc hl                  ; no sectors: block 1 and block 2
sf_blocks:
        ld (blk_last),hl
        call show_name
        ld hl,1
        ld (blk_k),hl
sf_block:
        call build_block
        jr c,break_off          ; the disk failed: the PC stores nothing
        ld a,(blk_k)
        call seal_block
        call send_until_ack
        ret c
        call show_progress
        call stop_pressed       ; SPACE between blocks breaks the batch off
        jr nz,sua_cancel
        ld hl,(blk_k)
        ld de,(blk_last)
        or a
        sbc hl,de
        jr nc,sf_eot
        ld hl,(blk_k)
        inc hl
        ld (blk_k),hl
        jr sf_block
sf_eot:
        ld a,C_EOT
        ld (tx_buf),a
        ld hl,1
        ld (tx_len),hl
        call send_until_ack
        ret c
        ld hl,t_ok
        call print
        jp newline

; Sends the frame in tx_buf until the PC answers ACK. CF and the reason
; when it breaks off or does not answer.
send_until_ack:
        ld a,SEND_TRIES
        ld (tries),a
sua_send:
        call exchange
        jr nc,sua_reply
        cp R_STOPPED
        jr z,sua_cancel
sua_again:
        ld hl,tries
        dec (hl)
        jr nz,sua_send
        ld a,R_SILENT
        scf
        ret
sua_reply:
        ld a,C_ACK
        call is_code
        ret z
        call is_break
        scf
        ret z
        ld a,C_BLANK
        call is_code
        jr nz,sua_again         ; NAK, 'C' or anything else: once more
        ld a,R_BROKEN
        scf
        ret
sua_cancel:
        ld a,R_STOPPED
; Breaks the batch off with CAN: CF and the reason A.
break_off:
        push af
        ld a,C_CAN
        call send_code
        call settle
        pop af
        scf
        ret

; The data of block blk_k into tx_buf+3: the last 17 bytes of the sector
; before (or the header, for block 1), then the first 239 bytes of the next
; sector, read from the disk (zeros past the file's end). CF and the reason
; when the read failed.
build_block:
        ld hl,(blk_k)
        dec hl
        ld a,h
        or l
        ld hl,hdr
        jr z,bb_head
        ld hl,(sec_at)
        ld bc,239
        add hl,bc
bb_head:
        ld de,tx_buf+3
        ld bc,17
        ldir
        ld hl,(blk_k)           ; sector k - 1 follows, if the file has it
        dec hl
        ld a,h
        or a
        jr nz,bb_zero
        ld a,(hdr+14)
        sub l                   ; the file's sectors from k - 1 on
        jr c,bb_zero
        jr z,bb_zero
        call next_sector
        ret c
        jr bb_copy
bb_zero:
        ld hl,sec_buf
        ld (sec_at),hl
        ld de,sec_buf+1
        ld bc,255
        ld (hl),0
        ldir
bb_copy:
        ld hl,(sec_at)
        ld de,tx_buf+3+17
        ld bc,239
        ldir
        or a
        ret
