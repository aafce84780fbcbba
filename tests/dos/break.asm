; BREAK: a package command that meets Ctrl-Break while it runs, as DOS
; meets one: it calls INT 23h through the vector that it inherited, and
; when the handler returns by RETF with the carry set (the flags left on
; the stack), it ends as DOS ends an aborted program, with errorlevel 0.
; A handler that lets it go on finds C:\WENTON.TXT made.
        org 100h
        mov [saved_sp], sp
        int 23h
        pushf
        pop word [flags]
        cmp sp, [saved_sp]
        je goes_on
        add sp, 2
        test word [flags], 1
        jz goes_on
        mov ax, 4C00h
        int 21h
goes_on:
        mov ah, 3Ch
        xor cx, cx
        mov dx, went_on
        int 21h
        jc ended
        mov bx, ax
        mov ah, 3Eh
        int 21h
ended:  mov ax, 4C00h
        int 21h
went_on: db 'C:\WENTON.TXT', 0
saved_sp: dw 0
flags:  dw 0
