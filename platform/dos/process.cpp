// The process on DOS: its start (the command tail as arguments), its own
// path and environment from the environment block, commands through
// COMSPEC, Ctrl-Break, and the end. DOS runs one program at a time, so the
// run's threads are the one thread.
#include "platform/platform.h"

#include "platform/dos/dos.h"
#include "platform/terminal.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

extern "C" int main(int argc, char **argv);

enum {
    PSP_ENVIRONMENT = 0x2C,  // the environment block's segment
    PSP_TAIL = 0x80,         // the command tail: a count, then the text
    ENVIRONMENT_MAX = 8192,  // an environment this long or longer runs no command
    PROGRAM_PATH_MAX = 125,
    ARGUMENTS_MAX = 16,
    EXIT_INTERRUPTED = 130,  // what a shell reports for a run ended by SIGINT
};

static char own_path[PROGRAM_PATH_MAX + 1];
volatile uint8_t dos_command_running, dos_break_seen;

// Standard output that is not the console (a file, a device) goes in
// blocks of OUTPUT_BLOCK bytes, as DOS programs write it.
enum { OUTPUT_BLOCK = 512 };
static char output_block[OUTPUT_BLOCK];
static size_t output_used;
static int output_console = -1;  // -1 until asked

// Writes the bytes on the handle, at least one.
static void handle_write(int handle, const char *bytes, size_t count)
{
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = 0x4000;
    registers.bx = (uint16_t)handle;
    registers.cx = (uint16_t)count;
    registers.dx = (uint16_t)(uintptr_t)bytes;
    dos_call(&registers);
}

static void output_flush(void)
{
    size_t used = output_used;
    output_used = 0;
    // A write of no bytes would cut a file short where it stands.
    if (used)
        handle_write(STREAM_OUTPUT, output_block, used);
}

static void output_put(char byte)
{
    output_block[output_used++] = byte;
    if (output_used == OUTPUT_BLOCK)
        output_flush();
}

// Whether standard output is the console: a character device that DOS
// marks as the console's output (IOCTL 4400h).
static bool output_to_console(void)
{
    if (output_console < 0) {
        DosRegisters registers;
        dos_registers_clear(&registers);
        registers.ax = 0x4400;
        registers.bx = STREAM_OUTPUT;
        output_console = dos_call(&registers) >= 0 && (registers.dx & 0x82) == 0x82;
    }
    return output_console;
}
static char tail[128];

// The length of the environment's strings with their closing NUL, or -1
// when it has none within ENVIRONMENT_MAX bytes.
static int environment_length(uint16_t segment)
{
    for (int at = 0; at + 1 < ENVIRONMENT_MAX; at++)
        if (far_read8(segment, (uint16_t)at) == 0 && (at == 0 || far_read8(segment, (uint16_t)(at - 1)) == 0))
            return at + 1;
    return -1;
}

static uint16_t environment_segment(void)
{
    return far_read16(dos_psp(), PSP_ENVIRONMENT);
}

// The program's path behind the strings and their count (DOS 3.0 and
// later); "" before DOS 3.0 or when it does not fit.
static void own_path_read(void)
{
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = 0x3000;
    intcall(0x21, &registers, &registers);
    uint16_t segment = environment_segment();
    int at = environment_length(segment);
    if ((registers.ax & 0xFF) < 3 || at < 0)
        return;
    at += 2;
    for (int i = 0; i <= PROGRAM_PATH_MAX; i++) {
        char byte = (char)far_read8(segment, (uint16_t)(at + i));
        if (!byte)
            return;
        own_path[i] = byte;
    }
    own_path[0] = 0;
}

char *getenv(const char *name)
{
    static char value[128];
    uint16_t segment = environment_segment();
    size_t length = strlen(name);
    int at = 0;
    while (at < ENVIRONMENT_MAX && far_read8(segment, (uint16_t)at)) {
        size_t i = 0;
        while (i < length && far_read8(segment, (uint16_t)(at + i)) == (unsigned char)name[i])
            i++;
        bool match = i == length && far_read8(segment, (uint16_t)(at + i)) == '=';
        at += (int)i;
        if (match) {
            at++;
            size_t kept = 0;
            for (char byte; (byte = (char)far_read8(segment, (uint16_t)at)) != 0; at++)
                if (kept + 1 < sizeof value)
                    value[kept++] = byte;
            value[kept] = 0;
            return value;
        }
        while (far_read8(segment, (uint16_t)at))
            at++;
        at++;
    }
    return 0;
}

extern "C" __attribute__((used)) void dos_start(void)
{
    own_path_read();
    // The arguments: the tail cut at blanks, in the program's own copy.
    uint16_t psp = dos_psp();
    unsigned count = far_read8(psp, PSP_TAIL);
    if (count > 126)
        count = 126;
    for (unsigned i = 0; i < count; i++)
        tail[i] = (char)far_read8(psp, (uint16_t)(PSP_TAIL + 1 + i));
    static char *arguments[ARGUMENTS_MAX + 1];
    int argc = 0;
    arguments[argc++] = own_path;
    for (char *at = tail; *at && argc < ARGUMENTS_MAX;) {
        while (*at == ' ' || *at == '\t')
            *at++ = 0;
        if (!*at || *at == '\r')
            break;
        arguments[argc++] = at;
        while (*at && *at != ' ' && *at != '\t' && *at != '\r')
            at++;
        if (*at == '\r')
            *at = 0;
    }
    program_exit(main(argc, arguments));
}

const char *program_path(void)
{
    return own_path;
}

int program_open(const char *path)
{
    return file_open(path, FILE_ACCESS_READ | FILE_ACCESS_BINARY, FILE_PERMISSION_READ_WRITE);
}

const char *program_started_path(const char *)
{
    return own_path;
}

int program_delete(const char *started_path, const char *)
{
    return file_delete(started_path);
}

void *memory_allocate(unsigned long bytes)
{
    if (bytes > 0xFFF0ul) {
        errno = ENOMEM;
        return 0;
    }
    return malloc((size_t)bytes);
}

int command_run(const char *text, int *)
{
    size_t length = strlen(text);
    const char *interpreter = getenv("COMSPEC");
    if (length > COMMAND_TEXT_MAX || !interpreter || environment_length(environment_segment()) < 0) {
        errno = EINVAL;
        return -1;
    }
    DosRegisters registers;
    // The switch character that DOS reports, normally '/'.
    dos_registers_clear(&registers);
    registers.ax = 0x3700;
    intcall(0x21, &registers, &registers);
    char command_tail[128];
    command_tail[0] = (char)(length + 3);
    command_tail[1] = (registers.ax & 0xFF) == 0 ? (char)registers.dx : '/';
    command_tail[2] = 'c';
    command_tail[3] = ' ';
    memcpy(command_tail + 4, text, length);
    command_tail[4 + length] = '\r';
    // The program keeps its code and its data's 64 KiB and gives the rest
    // of its memory to the command.
    uint16_t segment = dos_segment(), psp = dos_psp();
    dos_registers_clear(&registers);
    registers.ax = 0x4A00;
    registers.es = psp;
    registers.bx = (uint16_t)(segment - psp + 0x1000);
    dos_call(&registers);
    uint16_t parameters[7] = {0, (uint16_t)(uintptr_t)command_tail, segment, 0x5C, psp, 0x6C, psp};
    output_flush();
    terminal_present();
    dos_registers_clear(&registers);
    registers.ax = 0x4B00;
    // getenv's own copy, which nothing changes before the call.
    registers.dx = (uint16_t)(uintptr_t)interpreter;
    registers.bx = (uint16_t)(uintptr_t)parameters;
    dos_break_seen = 0;
    dos_command_running = 1;
    int started = dos_call(&registers);
    dos_command_running = 0;
    if (started < 0)
        return -1;
    // What the command did to the screen, the program learns anew.
    terminal_invalidate();
    dos_registers_clear(&registers);
    registers.ax = 0x4D00;
    dos_call(&registers);
    // Ended by Ctrl-Break: DOS says so, or the handler saw it.
    if ((registers.ax >> 8) == 1 || dos_break_seen)
        interrupt_end_run(SIGINT);
    return 0;
}

void program_exit(int status)
{
    output_flush();
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = (uint16_t)(0x4C00 | (status & 0xFF));
    dos_call(&registers);
    for (;;) {
    }
}

int cpu_count(void)
{
    return 1;
}

int file_threads_max(void)
{
    return 1;
}

int file_handles_max(void)
{
    // DOS gives a program 20, five of them the standard handles.
    return 15;
}

void run_parallel(int count, void (*work)(void *context, int index), void *context)
{
    for (int i = 0; i < count; i++)
        work(context, i);
}

void work_lock(void)
{
}

void work_unlock(void)
{
}

void work_wait(int)
{
}

void work_wake(int)
{
}

void work_wake_one(int)
{
}

// The entries that an interrupted run removes.
struct RemovedEntry {
    int dir;
    char name[32];  // the run's own name, as a temporary's: ".vemo-part-" and a record's name
};
static RemovedEntry removed[INTERRUPT_SLOTS];
static bool breaks_caught = false;

void interrupt_catch(void)
{
    if (breaks_caught)
        return;
    for (RemovedEntry &entry : removed)
        entry.dir = -1;
    dos_catch_breaks();
    breaks_caught = true;
}

void interrupt_release(void)
{
}

void interrupt_remove_entry(int slot, int dir, const char *name)
{
    if (slot < 0 || slot >= INTERRUPT_SLOTS)
        return;
    removed[slot].dir = name ? dir : -1;
    if (name)
        text_copy(removed[slot].name, sizeof removed[slot].name, name);
}

int interrupt_begin_naming(int)
{
    return 0;
}

void interrupt_end_naming(int)
{
}

void interrupt_end_command(int)
{
}

void interrupt_end_run(int)
{
    // Under SHARE, DOS deletes no file that is open (the lock, the file
    // being written); without it, DOS would close a written file deleted
    // while open at the end and write its directory entry again. The
    // program is ending, so every file handle goes first.
    for (int handle = 5; handle < 5 + file_handles_max(); handle++)
        file_close(handle);
    for (RemovedEntry &entry : removed)
        if (entry.dir >= 0)
            file_delete_at(entry.dir, entry.name);
    terminal_give_back();
    program_exit(EXIT_INTERRUPTED);
}

extern "C" __attribute__((used)) void dos_break(void)
{
    interrupt_end_run(SIGINT);
}

void interrupt_hold(void)
{
}

void interrupt_allow(void)
{
}

int stream_write(int stream, const char *text, size_t length)
{
    if (stream == STREAM_OUTPUT && !output_to_console()) {
        for (size_t i = 0; i < length; i++) {
            if (text[i] == '\n')
                output_put('\r');
            output_put(text[i]);
        }
        return 0;
    }
    // DOS text lines end in CR LF: the text goes out in pieces, each LF
    // behind a CR.
    terminal_present();
    char piece[128];
    size_t used = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n')
            piece[used++] = '\r';
        piece[used++] = text[i];
        if (used + 2 > sizeof piece || i + 1 == length) {
            handle_write(stream, piece, used);
            used = 0;
        }
    }
    return 0;
}
