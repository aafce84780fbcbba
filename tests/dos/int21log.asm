; INT21LOG PROGRAM [ARGUMENTS]: runs PROGRAM with ARGUMENTS and INT 21h
; hooked, and then writes what it asked of DOS into D:\INT21.LOG, for the
; DOS tests to read: DOSBox stores no file stamps and DOS does not redirect
; standard error, so this log is how a test sees both. The exit status is
; the program's. 8086 code; the handler itself makes no DOS call.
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
        lea dx, [si - 1]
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
        add ax, 2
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

hook:   cmp ah, 3Ch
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
        pushf
        call far [cs:old21]
        mov [cs:out_ax], ax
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
count:  dw 0
records:
stack_top equ records + RECORD * LIMIT + 512
