// Work spread over threads with the Win32 API: the same function run once
// per index, each on a thread of its own, and waited for; and the one lock,
// with its wakeups, that such threads share.
#include "platform/platform.h"

#include "platform/win32/win32.h"

enum { THREADS_MAX = 64 };

struct ThreadJob {
    void (*work)(void *context, int index);
    void *context;
    int index;
};

static DWORD WINAPI thread_main(void *argument)
{
    ThreadJob *job = (ThreadJob *)argument;
    job->work(job->context, job->index);
    return 0;
}

int cpu_count(void)
{
    // The processors that this process may run on, which an affinity set
    // by its starter limits.
    DWORD_PTR mine, system;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system))
        return 1;
    int count = 0;
    for (; mine; mine &= mine - 1)
        count++;
    return count < 1 ? 1 : count > THREADS_MAX ? THREADS_MAX : count;
}

int file_threads_max(void)
{
    // The handle table of this layer serves one thread.
    return 1;
}

int file_handles_max(void)
{
    // The handle table grows as it is asked to.
    return INT_MAX;
}

void run_parallel(int count, void (*work)(void *context, int index), void *context)
{
    if (count > THREADS_MAX)
        count = THREADS_MAX;
    ThreadJob jobs[THREADS_MAX];
    HANDLE threads[THREADS_MAX];
    // Index 0 runs here; a thread that cannot be made leaves its index to
    // this one too, so the work is done whatever the system allows.
    for (int i = 1; i < count; i++) {
        jobs[i] = ThreadJob{work, context, i};
        threads[i] = CreateThread(0, 0, thread_main, &jobs[i], 0, 0);
    }
    if (count > 0)
        work(context, 0);
    for (int i = 1; i < count; i++) {
        if (threads[i]) {
            WaitForSingleObject(threads[i], INFINITE);
            CloseHandle(threads[i]);
        } else {
            work(context, i);
        }
    }
}

static SRWLOCK work_mutex = SRWLOCK_INIT;
static CONDITION_VARIABLE work_wakeups[2] = {CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT};

void work_lock(void)
{
    AcquireSRWLockExclusive(&work_mutex);
}

void work_unlock(void)
{
    ReleaseSRWLockExclusive(&work_mutex);
}

void work_wait(int waiter)
{
    SleepConditionVariableSRW(&work_wakeups[waiter], &work_mutex, INFINITE, 0);
}

void work_wake(int waiter)
{
    WakeAllConditionVariable(&work_wakeups[waiter]);
}

void work_wake_one(int waiter)
{
    WakeConditionVariable(&work_wakeups[waiter]);
}
