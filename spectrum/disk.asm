; The disk, through TR-DOS's entry 0x3D13 with the function in C: 0x01
; selects drive A, 0x05 reads and 0x06 writes B sectors from track D,
; sector E, at HL. The catalogue (track 0, sectors 0-7: 128 entries of 16
; bytes) and the system sector (track 0, sector 8) are kept here as TR-DOS
; keeps them, so that a file goes to the disk sector by sector as it comes.

TRDOS     equ 0x3D13
SYS       equ cat_buf+0x800     ; the system sector in cat_buf
SYS_FREE_SECTOR equ SYS+0xE1
SYS_FREE_TRACK  equ SYS+0xE2
SYS_FILES       equ SYS+0xE4
SYS_FREE        equ SYS+0xE5
SYS_ID          equ SYS+0xE7
MAX_FILES equ 128

; Calls TR-DOS; interrupts stay off and the cable is set up again after it.
trdos:
        call TRDOS
        di
        push af
        push bc
        call io_init
        pop bc
        pop af
        ret

; Selects drive A (0-3).
select_drive:
        ld c,0x01
        jr trdos

; Reads the catalogue and the system sector into cat_buf. CF, with the
; reason in A, when the disk holds no TR-DOS catalogue.
cat_load:
        ld hl,cat_buf
        ld de,0
        ld bc,9*256+0x05
        call trdos
        ld a,(SYS_ID)
        cp 0x10
        ret z
        ld a,R_NODISK
        scf
        ret

; Reads one sector, at disk_pos (E = sector, D = track), into sec_buf,
; and moves disk_pos on.
read_next:
        ld c,0x05
        jr rw_next
; Writes sec_buf to the sector at disk_pos and moves disk_pos on.
write_next:
        ld c,0x06
rw_next:
        ld de,(disk_pos)
        ld hl,sec_buf
        ld b,1
        call trdos
        ld de,(disk_pos)
        call step_pos
        ld (disk_pos),de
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

; Z when the catalogue has room for one more file of A sectors.
room_for:
        ld c,a
        ld a,(SYS_FILES)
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
; file_pos on: a new entry after the last, the system sector's counts moved
; on, both sectors written back. A name and type that a file on the disk
; already has get the first of 0-9, a-z in the eighth place that makes it new.
cat_add:
        call unique_name
        ld a,(SYS_FILES)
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
        ld a,(SYS_FILES)
        ld c,a
        inc a
        ld (SYS_FILES),a
        ld a,c                  ; the catalogue sector of the new entry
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
        ld hl,SYS
        ld de,8
        ld bc,1*256+0x06
        jp trdos

; Makes the name in hdr new among the live entries (first byte not 1).
unique_name:
        ld hl,name_tail
        ld (un_next),hl
un_check:
        ld a,(SYS_FILES)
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
