// Interrupts: an interrupted run gives the terminal back, ends the command
// it waits for, removes what it was half-way through laying down, and ends
// by the signal it got, so the caller sees a killed process. The handler keeps to async-signal-safe calls.
#include "platform/platform.h"

#include "platform/cp437.h"
#include "platform/terminal.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <unistd.h>

enum { REMOVAL_SLOTS = INTERRUPT_SLOTS, REMOVAL_NAME = 256 };

static const int caught_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
enum { CAUGHT_COUNT = sizeof caught_signals / sizeof caught_signals[0] };
static struct sigaction saved_actions[CAUGHT_COUNT];
static bool caught[CAUGHT_COUNT];
static sigset_t held_mask;

// A slot's entry is only read while its flag is set, so the handler never
// sees one half copied.
static char removal_names[REMOVAL_SLOTS][REMOVAL_NAME];
static int removal_dirs[REMOVAL_SLOTS];
static volatile sig_atomic_t removal_set[REMOVAL_SLOTS];
// Threads other than the handler's go on while it runs: one making an entry
// is waited out, and none starts to once the run is ending. A slot holds
// the thread that is making its entry; the handler's own thread, cut off
// in the middle, makes nothing more.
static uintptr_t naming[REMOVAL_SLOTS];
static int ending;
// The command that the run waits for, ended with the run.
static volatile sig_atomic_t command_pid;

static void interrupt_handle(int signal_number)
{
    int saved_errno = errno;
    terminal_give_back();
    // The command's whole process group goes with the run.
    if (command_pid > 0)
        kill(-(pid_t)command_pid, signal_number);
    __atomic_store_n(&ending, 1, __ATOMIC_SEQ_CST);
    uintptr_t self = (uintptr_t)pthread_self();
    for (int i = 0; i < REMOVAL_SLOTS; i++) {
        uintptr_t maker;
        while ((maker = __atomic_load_n(&naming[i], __ATOMIC_SEQ_CST)) != 0 && maker != self)
            sched_yield();
        if (removal_set[i])
            unlinkat(removal_dirs[i], removal_names[i], 0);
    }
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, 0);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, 0);
    raise(signal_number);
    errno = saved_errno;
}

void interrupt_catch(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = interrupt_handle;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < CAUGHT_COUNT; i++)
        sigaddset(&action.sa_mask, caught_signals[i]);
    for (int i = 0; i < CAUGHT_COUNT; i++) {
        if (caught[i] || sigaction(caught_signals[i], 0, &saved_actions[i]) != 0)
            continue;
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored.
        if (saved_actions[i].sa_handler == SIG_IGN)
            continue;
        caught[i] = sigaction(caught_signals[i], &action, 0) == 0;
    }
}

void interrupt_release(void)
{
    for (int i = 0; i < CAUGHT_COUNT; i++) {
        if (caught[i])
            sigaction(caught_signals[i], &saved_actions[i], 0);
        caught[i] = false;
    }
}

void interrupt_remove_entry(int slot, int dir, const char *name)
{
    if (slot < 0 || slot >= REMOVAL_SLOTS)
        return;
    removal_set[slot] = 0;
    // The name as the disk holds it, as every entry's (platform/entry.cpp).
    if (!name || cp437_to_utf8(name, true, removal_names[slot], REMOVAL_NAME) < 0)
        return;
    removal_dirs[slot] = dir;
    removal_set[slot] = 1;
}

int interrupt_begin_naming(int slot)
{
    if (slot < 0 || slot >= REMOVAL_SLOTS)
        return 0;
    __atomic_store_n(&naming[slot], (uintptr_t)pthread_self(), __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&ending, __ATOMIC_SEQ_CST))
        return 0;
    __atomic_store_n(&naming[slot], 0, __ATOMIC_SEQ_CST);
    return -1;
}

void interrupt_end_naming(int slot)
{
    if (slot >= 0 && slot < REMOVAL_SLOTS)
        __atomic_store_n(&naming[slot], 0, __ATOMIC_SEQ_CST);
}

void interrupt_end_command(int pid)
{
    command_pid = pid;
}

void interrupt_end_run(int signal_number)
{
    interrupt_handle(signal_number);
}

void interrupt_hold(void)
{
    sigset_t block;
    sigemptyset(&block);
    for (int i = 0; i < CAUGHT_COUNT; i++)
        sigaddset(&block, caught_signals[i]);
    sigprocmask(SIG_BLOCK, &block, &held_mask);
}

void interrupt_allow(void)
{
    sigprocmask(SIG_SETMASK, &held_mask, 0);
}
