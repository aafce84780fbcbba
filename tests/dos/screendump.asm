; SCRDUMP FILE: writes the text screen as DOS shows it into FILE, for the
; DOS tests to read cell by cell: the video mode, the columns, the cursor's
; column and row (0-based) and shape (end, start), then 25 rows of 80
; character and attribute pairs from video memory.
        org 100h
        mov si, 81h
skip:   lodsb
        cmp al, ' '
        je skip
        lea dx, [si - 1]
name:   lodsb
        cmp al, ' '
        je ended
        cmp al, 0Dh
        jne name
ended:  mov byte [si - 1], 0
        mov ah, 3Ch
        xor cx, cx
        int 21h
        jc failed
        mov [handle], ax
        mov ah, 0Fh
        int 10h
        mov [mode], al
        mov [columns], ah
        mov ah, 03h
        mov bh, 0
        int 10h
        mov [cursor], dx
        mov [shape], cx
        mov ax, 0B800h
        cmp byte [mode], 7
        jne colour
        mov ax, 0B000h
colour: push ds
        mov ds, ax
        xor si, si
        mov di, cells
        mov cx, 2000
        rep movsw
        pop ds
        mov ah, 40h
        mov bx, [handle]
        mov cx, 6 + 4000
        mov dx, mode
        int 21h
        jc failed
        mov ah, 3Eh
        int 21h
        mov ax, 4C00h
        int 21h
failed: mov ax, 4C01h
        int 21h
handle: dw 0
mode:   db 0
columns: db 0
cursor: dw 0
shape:  dw 0
cells:
