// The program's only assembly: the start at offset 100h, the one interrupt
// door, the far-memory helpers and the two interrupt handlers that DOS
// calls back. The code is 32-bit C++ run in real mode (operand-size
// prefixes), so every call pushes a 32-bit return address. The code has
// the PSP's segment and the data a segment of their own (dos.ld).
#include "platform/dos/dos.h"

extern "C" int main(int argc, char **argv);
extern "C" void dos_start(void);

asm(R"(
    .section .text.start, "ax"
    .globl _start
_start:
    cli
    cld
    movw %cs, %ax
    addw $_data_paragraphs, %ax
    movw %ax, %cs:data_segment
    movw %ax, %ss
    movl $0xFFFE, %esp
    movw %ax, %ds
    movw %es, %cs:psp_segment
    movw %ax, %es
    xorl %ebp, %ebp
    sti
    /* DOS does not zero the memory behind the image. */
    movw $__bss_start, %di
    movw $_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    calll dos_start

    .text
    .globl intcall
intcall:
    pushl %ebp
    movl %esp, %ebp
    pushal
    pushw %ds
    pushw %es
    movb 8(%ebp), %al
    movb %al, %cs:1f + 1
    jmp 0f
0:  movl 12(%ebp), %esi
    movw 2(%si), %bx
    movw 4(%si), %cx
    movw 6(%si), %dx
    movw 10(%si), %di
    movw 14(%si), %es
    pushw 12(%si)
    movw 0(%si), %ax
    movw 8(%si), %si
    popw %ds
    pushl %ebp
1:  int $0
    popl %ebp
    pushfw
    pushw %ds
    pushw %si
    pushw %di
    pushw %ax
    movw %ss, %ax
    movw %ax, %ds
    popw %ax
    movl 16(%ebp), %esi
    movw %ax, 0(%si)
    movw %bx, 2(%si)
    movw %cx, 4(%si)
    movw %dx, 6(%si)
    movw %es, 14(%si)
    popw 10(%si)
    popw 8(%si)
    popw 12(%si)
    popw 16(%si)
    popw %es
    popw %ds
    popal
    popl %ebp
    retl

    .globl far_read8
far_read8:
    movw 4(%esp), %fs
    movzwl 8(%esp), %edx
    movzbl %fs:(%edx), %eax
    retl

    .globl far_read16
far_read16:
    movw 4(%esp), %fs
    movzwl 8(%esp), %edx
    movzwl %fs:(%edx), %eax
    retl

    .globl far_write16
far_write16:
    movw 4(%esp), %fs
    movzwl 8(%esp), %edx
    movw 12(%esp), %ax
    movw %ax, %fs:(%edx)
    retl

    .globl dos_segment
dos_segment:
    xorl %eax, %eax
    movw %ds, %ax
    retl

    .globl dos_psp
dos_psp:
    movzwl %cs:psp_segment, %eax
    retl

data_segment: .word 0
psp_segment: .word 0

    /* INT 24h: fail the call that met the error (DOS 3.1 and later). */
critical_error:
    movb $3, %al
    iretw

    /* INT 23h: DOS calls it at a safe point, on the stack of the program
       that runs. While a command runs, that is the command: a return by
       RETF with the carry set makes DOS abort it, and the run ends once
       it has. */
control_break:
    pushw %ds
    pushw %ax
    movw %cs:data_segment, %ax
    movw %ax, %ds
    cmpb $0, dos_command_running
    je 2f
    movb $1, dos_break_seen
    popw %ax
    popw %ds
    stc
    lretw
2:  cld
    movw %cs:data_segment, %ax
    movw %ax, %ds
    movw %ax, %es
    movzwl %sp, %esp
    calll dos_break

    .globl dos_catch_breaks
dos_catch_breaks:
    pushw %ds
    pushw %cs
    popw %ds
    movw $0x2523, %ax
    movw $control_break, %dx
    int $0x21
    movw $0x2524, %ax
    movw $critical_error, %dx
    int $0x21
    popw %ds
    retl
)");
