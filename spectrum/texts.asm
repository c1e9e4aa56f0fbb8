; The texts on the screen.

t_title:
        db " tovzx: the Spectrum end of tov"
        db 0
t_menu:
        db " D catalogue of the PC",13
        db " O fetch files   S send files",13
        db " V version       I status",13
        db " H Hobeta 1/0    E erase 1/0",13
        db " C change dir    B string",13
        db " U run command   Z change drive",13
        db " X end tov  Q quit L line check",13
        db " SPACE stops a wait.   Drive   "
        db 0
t_version:
        db "Version of the PC:",13
        db 0
t_status:
        db "Status of the PC:",13
        db 0
t_string:
        db "The PC sends back:",13
        db 0
t_ask_string:
        db "String: "
        db 0
t_ask_hobeta:
        db "Hobeta (1 on, 0 off): "
        db 0
t_ask_erase:
        db "Erase sent files (1/0): "
        db 0
t_ask_dir:
        db "Directory: "
        db 0
t_ask_run:
        db "Command: "
        db 0
t_ask_drive:
        db "Drive (0-3): "
        db 0
t_ask_mask:
        db "Mask: "
        db 0
t_sent:
        db "Sent "
        db 0
t_ended:
        db "tov has ended.",13
        db 0
t_files_coming:
        db "Files: "
        db 0
t_ok:
        db " ok"
        db 0
t_fetched:
        db "Fetched."
        db 0
t_more:
        db "SPACE: stop, other key: more"
        db 0
t_shown:
        db "End of the catalogue."
        db 0
t_no_files:
        db "No files on the disk."
        db 0
t_choose:
        db "ENTER mark 6/7 move A all S send"
        db 0
t_sending:
        db "Sending..."
        db 0
t_sent_all:
        db "Sent."
        db 0
t_drive_asked:
        db "The PC asks for drive "
        db 0
t_no_drive:
        db "- none such.",13
        db 0
t_line:
        db "Line check: SPACE ends it.",13
        db 0
t_line_end:
        db "Line check ended."
        db 0
t_lc_zx:
        db "Spectrum: data "
        db 0
t_lc_pc:
        db "PC:       data "
        db 0
t_lc_clock:
        db " clock "
        db 0
t_quit:
        db "Stopped. Reset to leave."
        db 0
r_silent:
        db "No answer from the PC."
        db 0
r_stopped:
        db "Stopped by SPACE."
        db 0
r_broken:
        db "The PC broke off."
        db 0
r_error:
        db "The PC reports an error."
        db 0
r_disk:
        db "No room on the disk."
        db 0
r_nodisk:
        db "No TR-DOS disk in the drive."
        db 0
r_nothing:
        db "Nothing came: no file matches?"
        db 0
r_notrdos:
        db "No TR-DOS: no disk commands."
        db 0
r_diskerr:
        db "The disk failed (code "
r_diskerr_code:
        db "00)."
        db 0

reasons:                        ; by R_SILENT, R_STOPPED ...
        dw r_silent,r_stopped,r_broken,r_error,r_disk,r_nodisk,r_nothing
        dw r_notrdos,r_diskerr
