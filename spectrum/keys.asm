; The keyboard, read through port 0xFE: eight half-rows of five keys,
; selected by the high address byte, a pressed key reading 0.
;
; Letters come as lower case, with CAPS SHIFT as upper case. SYMBOL SHIFT
; gives the symbols printed on the keys, and on the keys whose symbol is a
; BASIC word it gives what TR-DOS and DOS paths need: D \  A ~  S |  F {
; G }  Y [  U ]  X `. CAPS SHIFT with 0 is DELETE (8), with SPACE BREAK (3),
; with 5 to 8 the cursor keys (K_LEFT, K_DOWN, K_UP, K_RIGHT).

K_BREAK equ 3
K_DELETE equ 8
K_LEFT  equ 0x10
K_DOWN  equ 0x11
K_UP    equ 0x12
K_RIGHT equ 0x13
K_ENTER equ 0x0D

; NZ while SPACE is held: the key that stops a wait.
stop_pressed:
        ld a,0x7F
        in a,(0xFE)
        cpl
        and 1
        ret

; A = the key held now, 0 for none. Uses BC, DE, HL.
key_scan:
        ld d,0                  ; 1 CAPS, 2 SYMBOL
        ld a,0xFE
        in a,(0xFE)
        rra
        jr c,ks_nocaps
        set 0,d
ks_nocaps:
        ld a,0x7F
        in a,(0xFE)
        and 2
        jr nz,ks_nosym
        set 1,d
ks_nosym:
        ld hl,key_plain
        ld bc,0xFEFE            ; B = the half-row, C = the port
        ld e,8
ks_row:
        in a,(c)
        push bc
        ld b,5
ks_key:
        rra
        jr nc,ks_pressed
ks_next:
        inc hl
        djnz ks_key
        pop bc
        rlc b
        dec e
        jr nz,ks_row
        xor a
        ret
ks_pressed:
        push af
        ld a,(hl)
        or a                    ; a shift key itself
        jr nz,ks_found
        pop af
        jr ks_next
ks_found:
        pop af
        pop bc
        ld bc,40
        bit 1,d
        jr z,ks_nsym
        add hl,bc
        add hl,bc
        ld a,(hl)
        ret
ks_nsym:
        bit 0,d
        jr z,ks_plain
        add hl,bc
ks_plain:
        ld a,(hl)
        ret

; Keys bounce: for some milliseconds after a press and after a release a
; key's contact makes and breaks. A key (or no key) counts once every scan
; for DEBOUNCE_SCANS scans in a row has found it, over 10 ms or more (a
; scan takes 0.5 ms or more); a scan can also meet a shift key and the key
; pressed with it half-way.
DEBOUNCE_SCANS equ 20

; A = the key held, the same in DEBOUNCE_SCANS scans in a row; 0 for none.
; Uses BC, DE, HL.
steady_key:
        call key_scan
        ld (sk_key),a
        ld b,DEBOUNCE_SCANS
sk_again:
        push bc
        call key_scan
        pop bc
        ld hl,sk_key
        cp (hl)
        jr nz,steady_key
        djnz sk_again
        ret

sk_key: db 0

; Waits for a key to be pressed; A = the key. The key taken before (or the
; menu's key) counts again only once it has been let go, so that a key
; held on is taken once, and the next key counts as soon as it is down.
get_key:
        call steady_key
        ld hl,gk_held
        or a
        jr z,gk_none            ; let go: any key counts next
        cp (hl)
        jr z,get_key            ; still the one taken before
        ld (hl),a
        ret
gk_none:
        ld (hl),a
        jr get_key

gk_held: db 0

; A folded to upper case.
upper:
        cp 'a'
        ret c
        cp 'z'+1
        ret nc
        sub 0x20
        ret

; Reads a line into the buffer at HL, at most B characters, shown from the
; cursor. ENTER ends it (NC, the line NUL-terminated, C = its length); BREAK
; gives it up (CF).
input_line:
        ld c,0
        ld (in_buffer),hl
        ld a,b
        ld (in_max),a
il_show:
        ld a,'_'
        call il_echo
il_key:
        push bc
        call get_key
        pop bc
        cp K_ENTER
        jr z,il_done
        cp K_BREAK
        jr z,il_cancel
        cp K_DELETE
        jr z,il_delete
        cp 0x20
        jr c,il_key
        cp 0x80
        jr nc,il_key
        ld e,a
        ld a,(in_max)
        cp c
        jr z,il_key
        ld a,e
        ld hl,(in_buffer)
        ld d,0
        push de
        ld e,c
        add hl,de
        pop de
        ld (hl),a
        inc c
        call il_echo            ; over the '_'
        ld a,(cursor)
        inc a
        ld (cursor),a
        jr il_show
il_delete:
        ld a,c
        or a
        jr z,il_key
        dec c
        ld a,' '
        call il_echo
        ld a,(cursor)
        dec a
        ld (cursor),a
        jr il_show
il_done:
        ld a,' '
        call il_echo
        ld hl,(in_buffer)
        ld b,0
        add hl,bc
        ld (hl),0
        or a
        ret
il_cancel:
        ld a,' '
        call il_echo
        scf
        ret

; Shows A at the cursor without moving it.
il_echo:
        push bc
        ld hl,(cursor)
        push hl
        call putc
        pop hl
        ld (cursor),hl
        pop bc
        ret

; The keys in the order they are scanned: half-rows 0xFE, 0xFD, 0xFB,
; 0xF7, 0xEF, 0xDF, 0xBF, 0x7F, each from bit 0. 0 marks a shift key.
key_plain:
        db 0,'z','x','c','v'
        db 'a','s','d','f','g'
        db 'q','w','e','r','t'
        db '1','2','3','4','5'
        db '0','9','8','7','6'
        db 'p','o','i','u','y'
        db K_ENTER,'l','k','j','h'
        db ' ',0,'m','n','b'
key_caps:
        db 0,'Z','X','C','V'
        db 'A','S','D','F','G'
        db 'Q','W','E','R','T'
        db '1','2','3','4',K_LEFT
        db K_DELETE,'9',K_RIGHT,K_UP,K_DOWN
        db 'P','O','I','U','Y'
        db K_ENTER,'L','K','J','H'
        db K_BREAK,0,'M','N','B'
key_symbol:                     ; the symbols, as codes
        db 0,0x3A,0x60,0x3F,0x2F   ; - : ` ? /
        db 0x7E,0x7C,0x5C,0x7B,0x7D   ; ~ | \ { }
        db 0x71,0x77,0x65,0x3C,0x3E   ; q w e < >
        db 0x21,0x40,0x23,0x24,0x25   ; ! @ # $ %
        db 0x5F,0x29,0x28,0x27,0x26   ; _ ) ( ' &
        db 0x22,0x3B,0x69,0x5D,0x5B   ; " ; i ] [
        db K_ENTER,0x3D,0x2B,0x2D,0x5E   ; K_ENTER = + - ^
        db 0x20,0,0x2E,0x2C,0x2A   ;   - . , *
