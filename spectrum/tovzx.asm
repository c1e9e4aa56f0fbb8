; tovzx: the Spectrum's end of the tov link.
;
; Loaded and entered at 0x6000 (24576). It runs with interrupts off, with
; its own stack, screen printing and keyboard scan, and needs nothing from
; the ROM; the disk goes through TR-DOS, when TR-DOS has been started (see
; disk.asm). Assemble with pasmo; --equ IFACE=1 chooses the TTL interface
; in place of the AY's KEYPAD lines (with --equ TTL_PLAIN=1 as well, for a
; port that does not invert).

        if defined IFACE
        else
IFACE   equ 0
        endif

        org 0x6000

; Buffers, above the program, in RAM that the screen does not slow.
crc_hi    equ 0x8000            ; CRC table, high bytes; low bytes on the next page
rx_len    equ 0x8200
rx_buf    equ 0x8202            ; 262 bytes: a frame and the 0 after it
tx_len    equ 0x8400
tx_buf    equ 0x8402
cat_buf   equ 0x8600            ; the catalogue and the system sector, 9 sectors
sec_buf   equ 0x8F00            ; a sector of zeros, past a file's end
hdr       equ 0x9000            ; the Hobeta header of the file under way
send_list equ 0x9080            ; catalogue entries to send
marks     equ 0x9100            ; which of the listed files are chosen, a page
list      equ 0x9200            ; the disk's files, by catalogue entry
param_buf equ 0x9300            ; what was typed for a command
text_buf  equ 0x9400            ; the catalogue text of D
TEXT_PAGES equ 0x66             ; up to the stack
STACK_TOP equ 0xFC00            ; 512 bytes of stack below the line code at LINE_AT
trk_buf   equ text_buf          ; a track of a file under way (not while D runs)

; Waits, in ticks of 256 polls of the line (3.83 ms each, 13,400 T-states).
; The PC drains the line before it announces a batch or asks for a drive
; change: 15 windows of 15,000 receive attempts, 1,350,000 port accesses,
; 13.5 s for the slowest PC port supported (10 us an access). BATCH_WAIT
; outlasts that.
START_WAIT  equ 520             ; for the PC to take a frame: 1.7 s (45 T-states a poll)
REPLY_WAIT  equ 800             ; for the PC's answer in an exchange: 3.1 s
BATCH_WAIT  equ 4700            ; for a batch, after the PC drains the line: 18 s
UEND_WAIT   equ 16000           ; for the end of a command on the PC: 61 s
SETTLE_WAIT equ 80              ; silence that ends an exchange: 0.3 s
QUIET_TICKS equ 790             ; silence while the PC drains after a drive change: 3 s

; Reasons an exchange ended early, as shown on the screen.
R_SILENT  equ 0
R_STOPPED equ 1
R_BROKEN  equ 2
R_ERROR   equ 3
R_DISK    equ 4
R_NODISK  equ 5
R_NOTHING equ 6
R_NOTRDOS equ 7
R_DISKERR equ 8

start:
        di
        ld sp,STACK_TOP         ; above 0x8000, where the ULA never holds it up
        ld hl,line_code         ; the timed code into uncontended memory
        ld de,LINE_AT
        ld bc,line_code_end-line_code
        ldir
        call io_init
        call find_trdos
        call crc_init
        ld hl,REPLY_WAIT
        ld (reply_wait),hl
        ld hl,BATCH_WAIT
        ld (batch_wait),hl
        xor a
        ld (drive),a
        jp menu

        include "cable_io.asm"
        include "line.asm"
        include "blocks.asm"
        include "disk.asm"
        include "batch_in.asm"
        include "batch_out.asm"
        include "commands.asm"
        include "file_list.asm"
        include "line_check.asm"
        include "screen.asm"
        include "keys.asm"
        include "texts.asm"
        include "font.asm"

; Variables.
cursor:      dw 0               ; column, row
reply_wait:  dw 0
batch_wait:  dw 0
drive:       db 0
has_trdos:   db 0
disk_error:  db 0
in_buffer:   dw 0
in_max:      db 0
fb_mode:     db 0
files_in:    db 0
files_out:   db 0
send_count:  db 0
sb_next:     dw 0
blk_k:       dw 0
blk_last:    dw 0
ask:         db 0
tries:       db 0
rx_mark:     db 0
at_eot:      db 0
disk_pos:    dw 0               ; sector, track
run_pos:     dw 0
run_count:   db 0
sec_at:      dw 0
file_pos:    dw 0
progress_at: dw 0
un_next:     dw 0
last_key:    db 0
list_count:  db 0
list_top:    db 0
list_at:     db 0
lines_shown: db 0
program_end:

        if program_end > crc_hi
        .error "the program overlaps its buffers"
        endif

        end start
