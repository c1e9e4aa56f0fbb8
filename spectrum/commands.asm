; The menu and what each of its keys does.
;
; The menu keeps listening to the line between key presses: the PC may ask
; for a drive change at any time ([ESC, 'K', d, d, 0], from its own command
; line or after our Z).

menu:
        call cls
        ld bc,1*256
        call at
        ld hl,t_menu
        call print
        call show_drive
        ld bc,WORK_TOP*256
        call at
menu_loop:
        IO_READ                 ; the PC's start request: clock high, data low
        and PC_CLK|PC_DAT
        jr nz,ml_lines
        ld (pc_stuck),a         ; the PC's clock is low again
ml_lines:
        cp PC_CLK
        call z,pc_request
        call key_scan           ; one scan a turn, so that a turn stays short
        ld hl,menu_seen
        cp (hl)
        ld (hl),a
        jr nz,ml_bounced
        ld hl,menu_steady       ; the same in DEBOUNCE_SCANS turns: it counts
        inc (hl)
        ld a,(hl)
        cp DEBOUNCE_SCANS
        jr nz,menu_loop
        ld a,(menu_seen)
        ld hl,last_key
        cp (hl)
        jr z,menu_loop
        ld (hl),a
        ld (gk_held),a          ; not typed again into a prompt
        or a
        jr z,menu_loop
        call upper
        cp 'Q'                  ; the end keeps the reason of the last wait
        jp z,cmd_quit
        ld hl,menu_keys
mk_find:
        ld c,(hl)
        inc hl
        ld e,(hl)
        inc hl
        ld d,(hl)
        inc hl
        inc c
        dec c
        jr z,menu_loop
        cp c
        jr nz,mk_find
        push de
        ld b,22
        call clear_row
        ld b,23
        call clear_row
        ld bc,(work_at)
        call at
        pop hl
        call jp_hl
        ld bc,(cursor)
        ld (work_at),bc
        jr menu_loop
ml_bounced:
        xor a
        ld (menu_steady),a
        jp menu_loop
jp_hl:
        jp (hl)

menu_keys:
        db 'D'
        dw cmd_catalogue
        db 'O'
        dw cmd_fetch
        db 'S'
        dw cmd_send
        db 'V'
        dw cmd_version
        db 'I'
        dw cmd_status
        db 'H'
        dw cmd_hobeta
        db 'E'
        dw cmd_erase
        db 'C'
        dw cmd_dir
        db 'B'
        dw cmd_string
        db 'U'
        dw cmd_run
        db 'Z'
        dw cmd_drive
        db 'X'
        dw cmd_end
        db 'L'
        dw cmd_line
        db 0

work_at: dw WORK_TOP*256
menu_seen: db 0
menu_steady: db 0

; A frame the PC began while the menu waited. A request that brought no
; frame is not taken up again before the PC's clock has dropped: a PC that
; died with its lines so would hold the menu in answering it.
pc_request:
        ld a,(pc_stuck)
        or a
        ret nz
        ld hl,SETTLE_WAIT
        call receive_frame
        jr c,pr_none
        call is_drive_change
        ret nz
        jp drive_change
pr_none:
        ld a,1
        ld (pc_stuck),a
        ret

pc_stuck: db 0

; Z when rx_buf holds [ESC, 'K', d, d, 0].
is_drive_change:
        ld hl,(rx_len)
        ld de,5
        or a
        sbc hl,de
        ret nz
        ld hl,(rx_buf)
        ld de,'K'*256+C_ESC
        or a
        sbc hl,de
        ret

; The PC asks this side to use drive d: SYN, then a blank to its request for
; a file (there is none to send), its CAN codes taken, the drive selected,
; and quiet while the PC drains the line.
drive_change:
        ld a,(rx_buf+2)
        ld (dc_drive),a
        ld a,C_SYN
        call send_code
        ld hl,(reply_wait)
        call receive_frame
        jr c,dc_taken
        ld a,C_ASK
        call is_code
        jr nz,dc_taken
        ld a,C_BLANK
        call send_code
dc_taken:
        call settle
        ld hl,t_drive_asked
        call print
        ld a,(dc_drive)
        cp 4
        jr nc,dc_none
        push af
        add a,'A'
        call putc
        call newline
        pop af
        call select_drive
        jr c,dc_failed
        ld a,(dc_drive)
        ld (drive),a
        call show_drive
        jr dc_quiet
dc_failed:
        call fail_reason
        jr dc_quiet
dc_none:
        ld hl,t_no_drive
        call print
dc_quiet:
        ld hl,QUIET_TICKS
        jp quiet

dc_drive: db 0

; Holds the lines low for HL ticks, polling the line as a listen does (so
; that a tick lasts as long), without answering.
quiet:
        ld b,0
q_poll:
        IO_READ
        and PC_CLK|PC_DAT
        cp 0xFF
        jr z,q_poll
        djnz q_poll
        dec hl
        ld a,h
        or l
        jr nz,quiet
        ret

; The drive in use, on the menu.
show_drive:
        ld bc,(cursor)
        push bc
        ld bc,8*256+31
        call at
        ld a,(drive)
        add a,'A'
        call putc
        pop bc
        ld (cursor),bc
        ret

; tx_buf := the remote command [NAK, letter A, blank, param_buf].
remote:
        ld (tx_buf+1),a
        ld a,C_NAK
        ld (tx_buf),a
        ld a,' '
        ld (tx_buf+2),a
        ld hl,param_buf
        ld de,tx_buf+3
        ld bc,3
rm_copy:
        ld a,(hl)
        or a
        jr z,rm_end
        ld (de),a
        inc hl
        inc de
        inc bc
        jr rm_copy
rm_end:
        ld (tx_len),bc
        ret

; Sends the remote command with letter A (see remote). When the PC does
; not take it, says so and goes back to the menu, not to the command that
; called this: its return address is dropped.
send_remote:
        call remote
        call send_frame
        ret nc
        pop hl
        ld a,R_SILENT
        jp fail_reason

; Asks for a parameter on the prompt row, after the text at HL: at most B
; characters into param_buf. CF when given up.
prompt:
        push bc
        push hl
        ld b,22
        call clear_row
        pop hl
        call print
        pop bc
        ld hl,param_buf
        call input_line
        push af
        ld b,22
        call clear_row
        ld bc,(work_at)
        call at
        pop af
        ret

no_param:
        xor a
        ld (param_buf),a
        ret

; Shows why an exchange ended early: reason A.
fail_reason:
        cp R_DISKERR
        call z,disk_code
        add a,a
        ld l,a
        ld h,0
        ld de,reasons
        add hl,de
        ld a,(hl)
        inc hl
        ld h,(hl)
        ld l,a
        jp say

; TR-DOS's code of the last failure into its text, in hex. Keeps A.
disk_code:
        push af
        ld a,(disk_error)
        rrca
        rrca
        rrca
        rrca
        call hex_digit
        ld (r_diskerr_code),a
        ld a,(disk_error)
        call hex_digit
        ld (r_diskerr_code+1),a
        pop af
        ret
hex_digit:
        and 0x0F
        add a,'0'
        cp '9'+1
        ret c
        add a,'A'-'9'-1
        ret

; Prints the text frame in rx_buf.
show_text:
        ld hl,rx_buf
        ld bc,(rx_len)
        call print_n
        ld a,(cursor)
        or a
        ret z
        jp newline

; Sends tx_buf and shows the text that answers it (A = the command's title).
ask_text:
        call exchange
        jp c,fail_reason
        jr show_text

cmd_version:
        ld hl,t_version
        call print
        ld a,C_SI
        ld (tx_buf),a
        ld hl,1
        ld (tx_len),hl
        jr ask_text

cmd_status:
        ld hl,t_status
        call print
        call no_param
        ld a,'I'
        call remote
        jr ask_text

cmd_string:
        ld hl,t_ask_string
        ld b,60
        call prompt
        ret c
        ld hl,t_string
        call print
        ld a,'B'
        call remote
        jr ask_text

cmd_hobeta:
        ld a,'H'
        ld hl,t_ask_hobeta
        jr set_flag
cmd_erase:
        ld a,'E'
        ld hl,t_ask_erase
set_flag:
        push af
        ld b,1
        call prompt
        pop bc
        ret c
        ld a,b
        jr send_only

cmd_dir:
        ld hl,t_ask_dir
        ld b,60
        call prompt
        ret c
        ld a,'C'
send_only:                      ; commands that the PC does not answer
        ld (so_letter),a
        call send_remote
        ld hl,t_sent
        call print
        ld a,(so_letter)
        call putc
        ld a,' '
        call putc
        ld hl,param_buf
        call print
        jp newline

so_letter: db 0

cmd_end:
        call no_param
        ld a,'S'
        call send_remote
        ld hl,t_ended
        call print
        ret

; The PC sends "\rstart", runs the command and sends "\rend=" with its
; result: both texts come unanswered, so the second is listened for at once
; and both are shown after it.
cmd_run:
        ld hl,t_ask_run
        ld b,60
        call prompt
        ret c
        ld a,'U'
        call remote
        call exchange           ; "\rstart"
        jp c,fail_reason
        ld hl,rx_len
        ld de,text_buf
        ld bc,FRAME_MAX+2
        ldir
        ld hl,UEND_WAIT
        call receive_frame
        push af
        ld hl,text_buf+2
        ld bc,(text_buf)
        call print_n
        call newline
        pop af
        jp nc,show_text
        cp 1
        ld a,R_STOPPED
        jp z,fail_reason
        ld a,R_SILENT
        jp fail_reason

cmd_drive:
        ld a,(has_trdos)        ; no drive to change to
        or a
        ld a,R_NOTRDOS
        jp z,fail_reason
        ld hl,t_ask_drive
        ld b,1
        call prompt
        ret c
        ld a,'Z'
        call send_remote
        ld b,8                  ; the PC drains the line, then asks
cd_look:
        push bc
        ld hl,(batch_wait)
        call receive_frame
        pop bc
        jr c,cd_none
        call is_drive_change
        jp z,drive_change
        djnz cd_look
        ld a,R_SILENT
        jp fail_reason
cd_none:
        cp 2
        jr z,cd_look
        cp 1
        ld a,R_STOPPED
        jp z,fail_reason
        ld a,R_SILENT
        jp fail_reason

cmd_quit:
        ld b,22
        call clear_row
        ld hl,t_quit
        call print
        di
        halt

cmd_fetch:
        call cat_load           ; the disk first: the PC will not wait
        jp c,fail_reason
        ld hl,t_ask_mask
        ld b,40
        call prompt
        ret c
        ld a,'O'
        call send_remote
        xor a
        call fetch_batch
        jp c,fail_reason
        ld hl,t_fetched
        jp say

cmd_catalogue:
        call no_param
        ld a,'D'
        call send_remote
        ld a,1
        call fetch_batch
        jp c,fail_reason
        ld hl,(hdr+11)          ; the text's length, as far as it was kept
        ld de,TEXT_PAGES*256-17
        push hl
        or a
        sbc hl,de
        pop hl
        jr c,cc_length
        ex de,hl
cc_length:
        ld b,h
        ld c,l
        ld hl,text_buf+17
        jp show_paged

; Shows the BC bytes of text at HL, a screen at a time.
show_paged:
        xor a
        ld (lines_shown),a
sp_char:
        ld a,b
        or c
        jr z,sp_end
        ld a,(hl)
        inc hl
        dec bc
        push hl
        push bc
        push af
        call putc
        pop af
        cp 0x0D
        jr nz,sp_next
        ld hl,lines_shown
        inc (hl)
        ld a,(hl)
        cp WORK_END-WORK_TOP-1
        jr c,sp_next
        ld (hl),0
        ld hl,t_more
        call say
        call get_key
        cp ' '
        jr z,sp_stop
sp_next:
        pop bc
        pop hl
        jr sp_char
sp_stop:
        pop bc
        pop hl
sp_end:
        ld hl,t_shown
        jp say
