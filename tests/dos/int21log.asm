; INT21LOG [/KN[:E]] PROGRAM [ARGUMENTS]: runs PROGRAM with ARGUMENTS and
; INT 21h hooked, and then writes what it asked of DOS into D:\INT21.LOG,
; for the DOS tests to read: DOSBox stores no file stamps and DOS does not
; redirect standard error, so this log is how a test sees both. The exit
; status is the program's. 8086 code; the handler itself makes no DOS call
; but the one it hooks.
;
; DOSBox raises no critical error and takes no key headless, so the loader
; can do at the Nth call of a kind what DOS does then:
;   /WN:E  the Nth write to a file (handle 5 or above) meets critical error
;          E (0 write-protected, 2 drive not ready), /CN:E the Nth create:
;          INT 24h is called as DOS calls it (AH the flags, with Fail,
;          Retry and Ignore allowed; AL the drive; DI the error; BP:SI a
;          device header), and a Fail gives the call carry and error 53h,
;          with 13h + E from function 59h after it
;   /BN    before the Nth write to a file, INT 23h is called as DOS calls
;          it on Ctrl-Break, and the program aborted when the handler asks
;
; Behind the records, four bytes: the answer of the INT 24h handler (FFh
; when none was called), 1 when it changed a register that it must keep
; (BX, CX, DX, DS, ES, SP), 1 when it made a DOS call other than 01h-0Ch,
; 30h and 59h, and a zero.
;
; The log: a word, the number of records, then records of RECORD bytes:
; the function (AH), AL, the carry flag after the call (a word), AX after
; the call, BX, CX and DX before it, then two 80-byte fields: the name at
; DS:DX and, for a rename, the new name at ES:DI (each ends in a zero); for
; a write to handle 2, the bytes written (at most 160) across both fields.
; Logged: create (3Ch, 5Bh), open (3Dh), close (3Eh), write (40h), delete
; (41h), attributes (43h), rename (56h), set a file's date and time (5701h).
        org 100h
RECORD  equ 172
LIMIT   equ 200

start:  mov sp, stack_top
        mov bx, (stack_top - $$ + 100h + 15) / 16
        mov ah, 4Ah
        int 21h
        mov si, 81h
skip:   lodsb
        cmp al, ' '
        je skip
        cmp al, '/'
        jne named
        lodsb
        and al, 0DFh
        mov [inject_kind], al
        call number
        mov [inject_at], ax
        cmp byte [last], ':'
        jne skip
        call number
        mov [inject_code], al
        jmp skip
named:  lea dx, [si - 1]
        mov [program], dx
name:   lodsb
        cmp al, ' '
        je ended
        cmp al, 0Dh
        jne name
ended:  mov byte [si - 1], 0
        ; The rest of the tail, from the blank on, is the program's.
        cmp al, 0Dh
        je hooked
        mov di, tail + 1
        mov byte [di], ' '
        inc di
rest:   lodsb
        stosb
        cmp al, 0Dh
        jne rest
        mov ax, di
        sub ax, tail + 2
        mov [tail], al
hooked:
        mov ax, 3521h
        int 21h
        mov [old21], bx
        mov [old21 + 2], es
        mov ax, 2521h
        mov dx, hook
        int 21h
        mov [block + 4], cs
        mov [block + 8], cs
        mov [block + 12], cs
        push cs
        pop es
        mov bx, block
        mov dx, [program]
        mov [saved_sp], sp
        mov ax, 4B00h
        int 21h
        ; DOS 2 kept no registers across EXEC; later ones keep SS:SP.
        cli
        mov bx, cs
        mov ss, bx
        mov sp, [cs:saved_sp]
        sti
        push cs
        pop ds
        push cs
        pop es
        mov byte [status], 0FEh
        jc unhook
        mov ah, 4Dh
        int 21h
        mov [status], al
unhook: push ds
        lds dx, [old21]
        mov ax, 2521h
        int 21h
        pop ds
        mov ah, 3Ch
        xor cx, cx
        mov dx, log_name
        int 21h
        jc failed
        mov bx, ax
        mov ax, [count]
        mov cx, RECORD
        mul cx
        mov di, ax
        add di, records
        mov si, answer
        movsw
        movsw
        add ax, 2 + 4
        mov cx, ax
        mov dx, count
        mov ah, 40h
        int 21h
        mov ah, 3Eh
        int 21h
        mov al, [status]
        mov ah, 4Ch
        int 21h
failed: mov ax, 4CFDh
        int 21h

hook:   cmp byte [cs:in_critical], 0
        je calls
        ; What an INT 24h handler may ask of DOS: 01h-0Ch, 30h, 59h.
        cmp ah, 01h
        jb forbid
        cmp ah, 0Ch
        jbe calls
        cmp ah, 30h
        je calls
        cmp ah, 59h
        je calls
forbid: mov byte [cs:forbidden], 1
calls:  cmp ah, 59h
        jne plain
        cmp word [cs:extended], 0
        je plain
        ; The error that the failed call met: DOS never saw it.
        mov ax, [cs:extended]
        mov word [cs:extended], 0
        mov bx, 0B04h
        mov ch, 02h
        iret
plain:  cmp ah, 3Ch
        je logged
        cmp ah, 3Dh
        je logged
        cmp ah, 3Eh
        je logged
        cmp ah, 40h
        je logged
        cmp ah, 41h
        je logged
        cmp ah, 43h
        je logged
        cmp ah, 56h
        je logged
        cmp ah, 5Bh
        je logged
        cmp ax, 5701h
        je logged
        jmp far [cs:old21]
logged: mov [cs:in_ax], ax
        mov [cs:in_bx], bx
        mov [cs:in_cx], cx
        mov [cs:in_dx], dx
        mov [cs:in_di], di
        call injected
        jc inject
dos:    pushf
        call far [cs:old21]
called: mov [cs:out_ax], ax
        pushf
        pop word [cs:out_flags]
        push ax
        push bx
        push cx
        push dx
        push si
        push di
        push ds
        push es
        push bp
        mov bp, es
        mov ax, cs
        mov es, ax
        mov ax, [cs:count]
        cmp ax, LIMIT
        jae done
        inc word [cs:count]
        mov bx, RECORD
        mul bx
        add ax, records
        mov di, ax
        mov [cs:record_at], ax
        mov ax, [cs:in_ax]
        xchg al, ah
        stosw
        mov ax, [cs:out_flags]
        and ax, 1
        stosw
        mov ax, [cs:out_ax]
        stosw
        mov ax, [cs:in_bx]
        stosw
        mov ax, [cs:in_cx]
        stosw
        mov ax, [cs:in_dx]
        stosw
        mov byte [es:di], 0
        mov byte [es:di + 80], 0
        mov si, [cs:in_dx]
        mov al, [cs:in_ax + 1]
        cmp al, 40h
        jne names
        cmp word [cs:in_bx], 2
        jne done
        mov cx, [cs:in_cx]
        cmp cx, 159
        jbe copy
        mov cx, 159
copy:   rep movsb
        mov byte [es:di], 0
        jmp done
names:  cmp al, 3Eh
        je done
        cmp al, 57h
        je done
        call copy_name
        cmp byte [cs:in_ax + 1], 56h
        jne done
        mov di, [cs:record_at]
        add di, 12 + 80
        mov si, [cs:in_di]
        mov ds, bp
        call copy_name
done:   pop bp
        pop es
        pop ds
        pop di
        pop si
        pop dx
        pop cx
        pop bx
        pop ax
        push word [cs:out_flags]
        popf
        retf 2

; Carry set when this call is the one that /W, /C or /B names.
injected:
        push ax
        mov al, [cs:inject_kind]
        mov ah, [cs:in_ax + 1]
        cmp al, 'C'
        je creates
        cmp al, 'W'
        je writes
        cmp al, 'B'
        jne no
writes: cmp ah, 40h
        jne no
        cmp word [cs:in_bx], 5
        jb no
        jmp counted
creates:
        cmp ah, 3Ch
        je counted
        cmp ah, 5Bh
        jne no
counted:
        inc word [cs:inject_seen]
        mov ax, [cs:inject_seen]
        cmp ax, [cs:inject_at]
        jne no
        pop ax
        stc
        ret
no:     pop ax
        clc
        ret

; The call that /W, /C or /B names, with the caller's registers.
inject: cmp byte [cs:inject_kind], 'B'
        jne critical
        ; Ctrl-Break as DOS takes it: INT 23h with the caller's registers; a
        ; return with RETF leaves the flags behind, and its carry aborts.
        mov [cs:break_sp], sp
        int 23h
        pushf
        pop word [cs:break_flags]
        cmp sp, [cs:break_sp]
        je restart
        add sp, 2
        test word [cs:break_flags], 1
        jz restart
        mov ax, 4C00h
        int 21h
restart:
        mov ax, [cs:in_ax]
        jmp dos

critical:
        push bx
        push cx
        push dx
        push si
        push di
        push bp
        push ds
        push es
        mov [cs:kept_bx], bx
        mov [cs:kept_cx], cx
        mov [cs:kept_dx], dx
        mov [cs:kept_ds], ds
        mov [cs:kept_es], es
        mov [cs:kept_sp], sp
        ; A write to the data area, a create in the directory.
        mov ah, 3Fh
        cmp byte [cs:inject_kind], 'W'
        je flags
        mov ah, 3Dh
flags:  mov al, 2
        mov di, [cs:inject_code]
        and di, 0FFh
        mov bp, cs
        mov si, device
        mov byte [cs:in_critical], 1
        int 24h
        mov byte [cs:in_critical], 0
        mov [cs:answer], al
        cmp bx, [cs:kept_bx]
        jne changed
        cmp cx, [cs:kept_cx]
        jne changed
        cmp dx, [cs:kept_dx]
        jne changed
        cmp sp, [cs:kept_sp]
        jne changed
        mov bx, ds
        cmp bx, [cs:kept_ds]
        jne changed
        mov bx, es
        cmp bx, [cs:kept_es]
        je kept
changed:
        mov byte [cs:clobbered], 1
        mov sp, [cs:kept_sp]
kept:   pop es
        pop ds
        pop bp
        pop di
        pop si
        pop dx
        pop cx
        pop bx
        mov al, [cs:answer]
        cmp al, 3
        je fail
        cmp al, 2
        je abort
        mov ax, [cs:in_ax]
        jmp dos
abort:  mov ax, 4C00h
        int 21h
fail:   mov al, [cs:inject_code]
        xor ah, ah
        add ax, 13h
        mov [cs:extended], ax
        mov ax, 53h
        stc
        jmp called

; A decimal number at DS:SI into AX; the byte after it in last.
number: xor bx, bx
digit:  lodsb
        cmp al, '0'
        jb nodigit
        cmp al, '9'
        ja nodigit
        sub al, '0'
        xor ah, ah
        xchg ax, bx
        mov cx, 10
        mul cx
        add bx, ax
        jmp digit
nodigit:
        mov [last], al
        mov ax, bx
        ret

; Copies the name at DS:SI to ES:DI, at most 79 bytes and a zero.
copy_name:
        mov cx, 79
more:   lodsb
        stosb
        or al, al
        jz copied
        loop more
        mov byte [es:di], 0
copied: ret

log_name: db 'D:\INT21.LOG', 0
tail:   db 0, 0Dh
        times 126 db 0
block:  dw 0, tail, 0, 5Ch, 0, 6Ch, 0
old21:  dd 0
saved_sp: dw 0
program: dw 0
status: db 0
in_ax:  dw 0
in_bx:  dw 0
in_cx:  dw 0
in_dx:  dw 0
in_di:  dw 0
out_ax: dw 0
out_flags: dw 0
record_at: dw 0
inject_kind: db 0
last:   db 0
inject_at: dw 0
inject_code: dw 0
inject_seen: dw 0
in_critical: db 0
extended: dw 0
break_sp: dw 0
break_flags: dw 0
kept_bx: dw 0
kept_cx: dw 0
kept_dx: dw 0
kept_ds: dw 0
kept_es: dw 0
kept_sp: dw 0
; A block device's header, as BP:SI shows one to the handler.
device: dd -1
        dw 0
        dw 0, 0
        db 1, 0, 0, 0, 0, 0, 0, 0
answer: db 0FFh
clobbered: db 0
forbidden: db 0
        db 0
count:  dw 0
records:
stack_top equ records + RECORD * LIMIT + 512
