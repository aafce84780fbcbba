// Interrupts on the Windows console: Ctrl-C, Ctrl-Break and the console's
// closing, with the promises of the POSIX signals. An interrupted run gives
// the console back, ends the command it waits for with everything the
// command started, removes what it was half-way through laying down, and
// ends with a status of its own (PLATFORM_EXIT_INTERRUPTED), which tells a
// script to run it again. The system calls the handler on a thread of its
// own, so output that must not be cut holds it off with a lock, and the
// handler ends the process at once, never returning to the run it cut
// short.
#include "platform/platform.h"

#include "platform/terminal.h"
#include "platform/win32/win32.h"

#include <string.h>

enum { REMOVAL_SLOTS = INTERRUPT_SLOTS };

static SRWLOCK hold_lock = SRWLOCK_INIT;
static bool caught = false;

// A slot's path is only read while its flag is set, so the handler never
// sees one half copied.
static wchar_t removal_paths[REMOVAL_SLOTS][WIDE_PATH_SIZE];
static volatile LONG removal_set[REMOVAL_SLOTS];
// The job of the command that the run waits for.
static HANDLE volatile command_job;

void interrupt_end(void)
{
    AcquireSRWLockExclusive(&hold_lock);
    terminal_give_back();
    HANDLE job = command_job;
    if (job)
        TerminateJobObject(job, (UINT)STATUS_CONTROL_C_EXIT);
    for (int i = 0; i < REMOVAL_SLOTS; i++)
        if (removal_set[i])
            DeleteFileW(removal_paths[i]);
    // Not ExitProcess: that would run the C library's exit work beside a
    // run that is still going on another thread.
    TerminateProcess(GetCurrentProcess(), PLATFORM_EXIT_INTERRUPTED);
}

static BOOL WINAPI interrupt_handle(DWORD event)
{
    // A command runs in a process group of its own, which the keyboard's
    // Ctrl-C does not reach: were it the command's too, the command could
    // end before the system called this, and the run would go on behind it
    // for a moment. Here the command's job ends with the run, whatever
    // the event.
    (void)event;
    interrupt_end();
    return TRUE;
}

void interrupt_catch(void)
{
    // A process started with Ctrl-C ignored never hears it: the system
    // keeps that for it.
    if (!caught)
        caught = SetConsoleCtrlHandler(interrupt_handle, TRUE);
}

void interrupt_release(void)
{
    if (caught)
        SetConsoleCtrlHandler(interrupt_handle, FALSE);
    caught = false;
}

void interrupt_remove_entry(int slot, int dir, const char *name)
{
    if (slot < 0 || slot >= REMOVAL_SLOTS)
        return;
    InterlockedExchange(&removal_set[slot], 0);
    if (!name || entry_path(dir, name, removal_paths[slot]) != 0)
        return;
    InterlockedExchange(&removal_set[slot], 1);
}

// One thread lays down files here, and the handler's lock holds the run's
// output only, so there is nothing to wait out.
int interrupt_begin_naming(int slot)
{
    (void)slot;
    return 0;
}

void interrupt_end_naming(int slot)
{
    (void)slot;
}

void interrupt_set_command(HANDLE job)
{
    command_job = job;
}

void interrupt_hold(void)
{
    AcquireSRWLockExclusive(&hold_lock);
}

void interrupt_allow(void)
{
    ReleaseSRWLockExclusive(&hold_lock);
}
