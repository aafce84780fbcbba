// The DOS layer's own door to the system: one interrupt call over a record
// of registers, and the few far-memory reads and writes that reach outside
// the program's segment (video memory, the environment block). Everything
// else in platform/dos/ is plain C++ over these.
#ifndef VEMO_DOS_H
#define VEMO_DOS_H

#include <stdint.h>

struct DosRegisters {
    uint16_t ax, bx, cx, dx, si, di, ds, es;
    uint16_t flags;  // after the call: bit 0 is the carry, set on failure
};

enum { DOS_CARRY = 0x0001 };

// The C++ passes arguments in registers (-mregparm=3, smaller calls), and
// a function takes those on the stack off itself (-mrtd); the assembly
// below reads its arguments from the stack and leaves them there.
#define DOS_STACK_ARGUMENTS __attribute__((regparm(0), cdecl))

// Clears the record and gives ds and es the program's segment.
void dos_registers_clear(DosRegisters *registers);
// Loads in, issues interrupt number, and stores the registers after it in out.
extern "C" DOS_STACK_ARGUMENTS void intcall(uint8_t number, const DosRegisters *in, DosRegisters *out);
// Far memory: a byte or a word at segment:offset.
extern "C" DOS_STACK_ARGUMENTS uint8_t far_read8(uint16_t segment, uint16_t offset);
extern "C" DOS_STACK_ARGUMENTS uint16_t far_read16(uint16_t segment, uint16_t offset);
extern "C" DOS_STACK_ARGUMENTS void far_write16(uint16_t segment, uint16_t offset, uint16_t value);
// The segment of the program's data, heap and stack, and that of its PSP.
extern "C" uint16_t dos_segment(void);
extern "C" uint16_t dos_psp(void);
// Points interrupts 23h (Ctrl-Break) and 24h (critical error) at the
// program's handlers: the first ends the run as an interrupt does, the
// second fails the call that met the error.
extern "C" void dos_catch_breaks(void);
// Called by the Ctrl-Break handler; does not return.
extern "C" void dos_break(void);
// Set while a command runs: a Ctrl-Break then aborts the command, as DOS
// does, and the handler notes it in dos_break_seen for the run to end
// when the command has.
extern "C" volatile uint8_t dos_command_running, dos_break_seen;

// Calls INT 21h. Returns AX, or -1 with errno from DOS's error code when
// the carry came back set.
int dos_call(DosRegisters *registers);
// errno for a DOS error code.
int dos_errno(unsigned code);

#endif
