; Control codes, data blocks and their CRC.
;
; A block frame: [SOH, n, n XOR 0xFF, 256 data bytes, CRC high, CRC low],
; the CRC being CRC-16/XMODEM (polynomial 0x1021, start 0, no reflection)
; over the data bytes. The CRC goes by a table of 512 bytes, high bytes on
; one page and low bytes on the next, built once at start.

C_SOH   equ 0x01
C_EOT   equ 0x04
C_ACK   equ 0x06
C_SI    equ 0x0F
C_NAK   equ 0x15
C_SYN   equ 0x16
C_ETB   equ 0x17
C_CAN   equ 0x18
C_ESC   equ 0x1B
C_BLANK equ 0x20
C_ASK   equ 0x43                ; 'C': asks for block 1
FRAME_MAX equ 261
BLOCK_LEN equ 261

; Builds the CRC table: entry i is the CRC of the one byte i.
crc_init:
        ld hl,crc_hi
crci_next:
        ld d,l                  ; crc = i << 8
        ld e,0
        ld b,8
crci_bit:
        sla e
        rl d
        jr nc,crci_nox
        ld a,d
        xor 0x10
        ld d,a
        ld a,e
        xor 0x21
        ld e,a
crci_nox:
        djnz crci_bit
        ld (hl),d
        inc h
        ld (hl),e
        dec h
        inc l
        jr nz,crci_next
        ret

; DE = the CRC of the 256 bytes at HL, whose low byte is BLOCK_DATA_LOW
; (the data of tx_buf's and rx_buf's blocks). BC points into the table, C
; being the entry; the loop ends when L comes round to its start again.
; Uses A, BC, HL.
BLOCK_DATA_LOW equ (rx_buf+3) & 0xFF
        if ((tx_buf+3) & 0xFF) != BLOCK_DATA_LOW
        .error "the blocks' data begin at different page offsets"
        endif

CRC_BYTE macro
        ld a,(hl)
        xor d
        ld c,a
        ld a,(bc)               ; the entry's high byte
        xor e
        ld d,a
        inc b
        ld a,(bc)               ; its low byte, a page on
        ld e,a
        dec b
        inc hl
        endm

crc_block:
        ld de,0
        ld b,crc_hi/256
crcb_next:
        CRC_BYTE
        CRC_BYTE
        CRC_BYTE
        CRC_BYTE
        ld a,l
        cp BLOCK_DATA_LOW
        jr nz,crcb_next
        ret

; Completes the block in tx_buf whose data stand in tx_buf+3: SOH, the
; number A and its complement, the CRC, the length.
seal_block:
        ld (tx_buf+1),a
        cpl
        ld (tx_buf+2),a
        ld a,C_SOH
        ld (tx_buf),a
        ld hl,tx_buf+3
        call crc_block
        ld a,d
        ld (tx_buf+259),a
        ld a,e
        ld (tx_buf+260),a
        ld hl,BLOCK_LEN
        ld (tx_len),hl
        ret

; Z when rx_buf holds a sound block frame (length, SOH, complement, CRC);
; its number is then in A.
check_block:
        ld hl,(rx_len)
        ld de,BLOCK_LEN
        or a
        sbc hl,de
        ret nz
        ld a,(rx_buf)
        cp C_SOH
        ret nz
        ld a,(rx_buf+1)
        ld b,a
        ld a,(rx_buf+2)
        xor b
        inc a                   ; 0xFF + 1 = 0
        ret nz
        ld hl,rx_buf+3
        call crc_block
        ld a,(rx_buf+259)
        cp d
        ret nz
        ld a,(rx_buf+260)
        cp e
        ret nz
        ld a,(rx_buf+1)
        ret

; Z when rx_buf holds the one-byte frame A.
is_code:
        ld b,a
        ld hl,(rx_len)
        dec hl
        ld a,h
        or l
        ret nz
        ld a,(rx_buf)
        cp b
        ret

; Z when the frame received breaks the exchange off: CAN alone, or the
; error report [ETB, x]; A = the reason for the screen (R_BROKEN, R_ERROR).
is_break:
        ld a,C_CAN
        call is_code
        ld a,R_BROKEN
        ret z
        ld hl,(rx_len)
        ld de,2
        or a
        sbc hl,de
        ret nz
        ld a,(rx_buf)
        cp C_ETB
        ld a,R_ERROR
        ret

; Takes frames off the line until none comes for a short while: what the PC
; still sends after an exchange (blanks, a CAN burst) is not left waiting.
settle:
        ld hl,SETTLE_WAIT
        call receive_frame
        jr nc,settle
        cp 2
        jr z,settle
        ret

; Sends the frame in tx_buf and waits for the PC's answer. CF when no frame
; came whole: A is then the reason (R_SILENT, R_STOPPED). A frame that the
; PC did not take brings no answer, so none is waited for.
exchange:
        call send_frame
        jr nc,exch_wait
        cp 1
        jr z,exch_stop
        ld a,R_SILENT
        scf
        ret
exch_wait:
        ld hl,(reply_wait)
        call receive_frame
        ret nc
        cp 1
        jr z,exch_stop
        ld a,R_SILENT
        scf
        ret
exch_stop:
        ld a,R_STOPPED
        scf
        ret
