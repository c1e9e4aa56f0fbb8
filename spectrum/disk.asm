; The disk, through TR-DOS's entry 0x3D13 with the function in C: 0x01
; selects drive A, 0x05 reads and 0x06 writes B sectors from track D,
; sector E, at HL. The catalogue (track 0, sectors 0-7: 128 entries of 16
; bytes) and the system sector (track 0, sector 8) are kept here as TR-DOS
; keeps them, so that a file goes to the disk as it comes.
;
; TR-DOS tells a machine-code caller how a call went in its variable at
; 23823 (0x5D0F): 0 when it worked, else the error's code. A and the flags
; mean nothing after the call. The program clears the variable before each
; call and looks at it after.
;
; TR-DOS is there only once it has been started: it then keeps its own
; variables below BASIC's program, so that PROG (23635) points to 23867 or
; above instead of 23755. Without it 0x3D13 is the ROM's character set and
; a call would never come back: the disk commands say so instead.

TRDOS     equ 0x3D13
TRDOS_ERROR equ 23823
SYSVAR_PROG equ 23635
PROG_WITH_TRDOS equ 23867
SYS       equ cat_buf+0x800     ; the system sector in cat_buf
SYS_FREE_SECTOR equ SYS+0xE1
SYS_FREE_TRACK  equ SYS+0xE2
SYS_FILES       equ SYS+0xE4
SYS_FREE        equ SYS+0xE5
SYS_ID          equ SYS+0xE7
MAX_FILES equ 128

; has_trdos := 1 when TR-DOS has been started, else 0.
find_trdos:
        ld hl,(SYSVAR_PROG)
        ld de,PROG_WITH_TRDOS
        or a
        sbc hl,de
        ld a,0
        jr c,ft_set
        inc a
ft_set:
        ld (has_trdos),a
        ret

; Calls TR-DOS; interrupts stay off and the cable is set up again after it.
; NC when the call worked; else CF and the reason in A (R_NOTRDOS, or
; R_DISKERR with TR-DOS's code in disk_error). Keeps the A it is given
; for the call.
trdos:
        push af
        ld a,(has_trdos)
        or a
        jr z,td_none
        xor a
        ld (TRDOS_ERROR),a
        pop af
        call TRDOS
        di
        call io_init
        ld a,(TRDOS_ERROR)
        or a
        ret z
        ld (disk_error),a
        ld a,R_DISKERR
        scf
        ret
td_none:
        pop af
        ld a,R_NOTRDOS
        scf
        ret

; Selects drive A (0-3).
select_drive:
        ld c,0x01
        jr trdos

; Reads the catalogue and the system sector into cat_buf, the system
; sector's id cleared first, so that only a sector read from the disk can
; show it. CF, with the reason in A, when the read failed or the disk holds
; no TR-DOS catalogue.
cat_load:
        xor a
        ld (SYS_ID),a
        ld hl,cat_buf
        ld de,0
        ld bc,9*256+0x05
        call trdos
        ret c
        ld a,(SYS_ID)
        cp 0x10
        ret z
        ld a,R_NODISK
        scf
        ret

; A file's sectors go through trk_buf a track at a time, so that a real
; drive's turn is waited for once a track, not once a sector: run_pos is
; where the run held there begins (E = sector, D = track), run_count how
; many of its sectors are whole (fetching) or still to hand out (sending),
; sec_at the sector under way, disk_pos the disk's next sector.

; Begins a run at DE. NC.
run_begin:
        ld (run_pos),de
        ld (disk_pos),de
        xor a
        ld (run_count),a
        ld hl,trk_buf
        ld (sec_at),hl
        ret

; Fetching: the sector at sec_at is whole. At the track's end the run is
; written. CF and the reason when the write failed.
sector_done:
        ld hl,run_count
        inc (hl)
        ld hl,(sec_at)
        inc h
        ld (sec_at),hl
        ld de,(disk_pos)
        call step_pos
        ld (disk_pos),de
        ld a,e
        or a
        ret nz                  ; NC: the track goes on
; Writes the run's whole sectors in one call and begins the next run at
; disk_pos. CF and the reason when the write failed.
write_run:
        ld a,(run_count)
        or a
        ret z
        ld b,a
        ld c,0x06
        ld de,(run_pos)
        ld hl,trk_buf
        call trdos
        ret c
        ld de,(disk_pos)
        jr run_begin

; Sending: sec_at := the file's next sector, read with the rest of its
; track, as far as the file goes, when the run is used up. A = the file's
; sectors from this one on. CF and the reason when the read failed.
next_sector:
        ld c,a
        ld a,(run_count)
        or a
        jr z,ns_read
        dec a
        ld (run_count),a
        ld hl,(sec_at)
        inc h
        ld (sec_at),hl
        or a
        ret
ns_read:
        ld de,(disk_pos)        ; to the track's end, or the file's
        ld a,16
        sub e
        cp c
        jr c,ns_count
        ld a,c
ns_count:
        ld b,a
        push bc
        ld c,0x05
        ld hl,trk_buf
        call trdos
        pop bc
        ret c
        ld a,b                  ; the one handed out now is not to come
        dec a
        ld (run_count),a
        ld de,(disk_pos)
ns_step:
        call step_pos
        djnz ns_step
        ld (disk_pos),de
        ld hl,trk_buf
        ld (sec_at),hl
        or a
        ret

; DE (track, sector) moved on by one sector.
step_pos:
        inc e
; DE with its sector brought into 0-15: some tools write the first free
; sector, or a file's first sector, as a count past the track's end.
norm_pos:
        ld a,e
        cp 16
        ret c
        sub 16
        ld e,a
        inc d
        jr norm_pos

; HL = catalogue entry A in cat_buf. Uses DE.
entry_at:
        ld l,a
        ld h,0
        add hl,hl
        add hl,hl
        add hl,hl
        add hl,hl
        ld de,cat_buf
        add hl,de
        ret

; A = the catalogue entries in use: the index of the first entry that
; begins with 0, the catalogue's end (deleted entries, which begin with 1,
; count). The system sector's count is not used: some tools leave the
; deleted entries out of it. Uses B, DE, HL.
entry_count:
        ld hl,cat_buf
        ld de,16
        ld b,MAX_FILES
ec_next:
        ld a,(hl)
        or a
        jr z,ec_end
        add hl,de
        djnz ec_next
ec_end:
        ld a,MAX_FILES
        sub b
        ret

; Z when the catalogue has room for one more file of A sectors.
room_for:
        ld c,a
        push bc
        call entry_count
        pop bc
        cp MAX_FILES
        jr nc,rf_full
        ld hl,(SYS_FREE)
        ld b,0
        or a
        sbc hl,bc
        jr c,rf_full
        xor a
        ret
rf_full:
        or 1
        ret

; Adds the file whose Hobeta header stands in hdr, its sectors written from
; file_pos on: a new entry at the catalogue's end, the system sector's
; counts moved on, both sectors written back. A name that a file on the
; disk already has gets the first of 0-9, a-z in the eighth place that
; makes it new. CF and the reason when a write failed.
cat_add:
        call unique_name
        call entry_count
        ld (ca_entry),a
        call entry_at           ; the new entry
        ex de,hl
        ld hl,hdr
        ld bc,13                ; name, type, start, length
        ldir
        ld a,(hdr+14)
        ld (de),a               ; sectors
        inc de
        ld hl,(file_pos)
        ld a,l
        ld (de),a               ; first sector
        inc de
        ld a,h
        ld (de),a               ; first track
        ld hl,(file_pos)        ; the first free sector after the file
        ex de,hl
        ld a,(hdr+14)
        or a
        jr z,ca_placed
        ld b,a
ca_step:
        call step_pos
        djnz ca_step
ca_placed:
        ld a,e
        ld (SYS_FREE_SECTOR),a
        ld a,d
        ld (SYS_FREE_TRACK),a
        ld hl,(SYS_FREE)
        ld a,(hdr+14)
        ld c,a
        ld b,0
        or a
        sbc hl,bc
        ld (SYS_FREE),hl
        ld hl,SYS_FILES
        inc (hl)
        ld a,(ca_entry)         ; the catalogue sector of the new entry
        rrca
        rrca
        rrca
        rrca
        and 7
        ld e,a
        ld h,a
        ld l,0
        ld bc,cat_buf
        add hl,bc
        ld d,0
        ld bc,1*256+0x06
        call trdos
        ret c
        ld hl,SYS
        ld de,8
        ld bc,1*256+0x06
        jp trdos

ca_entry: db 0

; Makes the name in hdr new among the live entries (first byte not 1): a
; live entry takes it when name and type match, and for a # file (the
; parts of a sequential file) the part number (the start's low byte) too.
unique_name:
        ld hl,name_tail
        ld (un_next),hl
un_check:
        call entry_count
        or a
        ret z
        ld b,a
        ld hl,cat_buf
un_entry:
        push bc
        push hl
        ld a,(hl)
        cp 1
        jr z,un_differs
        ld de,hdr
        ld b,9
        ld a,(hdr+8)
        cp '#'
        jr nz,un_byte
        inc b
un_byte:
        ld a,(de)
        cp (hl)
        jr nz,un_differs
        inc hl
        inc de
        djnz un_byte
        pop hl                  ; taken: try the next eighth character
        pop bc
        ld hl,(un_next)
        ld a,(hl)
        or a
        ret z                   ; none left: the name stays
        ld (hdr+7),a
        inc hl
        ld (un_next),hl
        jr un_check
un_differs:
        pop hl
        ld de,16
        add hl,de
        pop bc
        djnz un_entry
        ret

name_tail:
        db "0123456789abcdefghijklmnopqrstuvwxyz",0

; The Hobeta checksum of hdr's first 15 bytes into hdr+15: their sum times
; 257, plus 105.
seal_header:
        ld hl,hdr
        ld b,15
        ld de,0
sh_add:
        ld a,(hl)
        add a,e
        ld e,a
        jr nc,sh_nc
        inc d
sh_nc:
        inc hl
        djnz sh_add
        ld a,d                  ; (D:E) * 257 = (D + E):E
        add a,e
        ld d,a
        ld hl,105
        add hl,de
        ld (hdr+15),hl
        ret
