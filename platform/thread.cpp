// Work spread over threads: the same function run once per index, each on a
// thread of its own, and waited for; and the one lock, with its wakeups,
// that such threads share. Workers hold the caught signals off, so that an
// interrupt reaches the main thread, whose handler gives the terminal back.
#include "platform/platform.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { THREADS_MAX = 64 };

struct ThreadJob {
    void (*work)(void *context, int index);
    void *context;
    int index;
};

static void *thread_main(void *argument)
{
    ThreadJob *job = (ThreadJob *)argument;
    job->work(job->context, job->index);
    return 0;
}

int cpu_count(void)
{
    // The processors that this process may run on, which a taskset or a
    // container limits.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    int count = CPU_COUNT(&allowed);
    return count < 1 ? 1 : count > THREADS_MAX ? THREADS_MAX : count;
}

int file_threads_max(void)
{
    return THREADS_MAX;
}

int file_handles_max(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    return (int)limit.rlim_cur;
}

void run_parallel(int count, void (*work)(void *context, int index), void *context)
{
    if (count > THREADS_MAX)
        count = THREADS_MAX;
    ThreadJob jobs[THREADS_MAX];
    pthread_t threads[THREADS_MAX];
    bool started[THREADS_MAX];
    // The threads' stacks in one block, mapped before the first starts and
    // given back after the last has ended: a stack that the C library maps
    // and unmaps for each thread costs every processor that runs one of the
    // others a flush of its address cache as it goes, which for a short run
    // of threads measured more than their work. Each is of the library's own
    // size for a thread; without the block each thread gets the library's.
    pthread_attr_t attributes;
    size_t stack_size = 0;
    bool have_attributes = count > 1 && pthread_attr_init(&attributes) == 0;
    if (have_attributes && pthread_attr_getstacksize(&attributes, &stack_size) != 0)
        stack_size = 0;
    bool sized = stack_size > 0 && stack_size <= SIZE_MAX / THREADS_MAX;
    unsigned char *stacks = sized ? (unsigned char *)malloc((size_t)(count - 1) * stack_size) : 0;
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    // Index 0 runs here; a thread that cannot be made leaves its index to
    // this one too, so the work is done whatever the system allows.
    for (int i = 1; i < count; i++) {
        jobs[i] = ThreadJob{work, context, i};
        bool stack_set = stacks && pthread_attr_setstack(&attributes, stacks + (size_t)(i - 1) * stack_size, stack_size) == 0;
        started[i] = pthread_create(&threads[i], stack_set ? &attributes : 0, thread_main, &jobs[i]) == 0;
    }
    pthread_sigmask(SIG_SETMASK, &saved, 0);
    if (count > 0)
        work(context, 0);
    for (int i = 1; i < count; i++) {
        if (started[i])
            pthread_join(threads[i], 0);
        else
            work(context, i);
    }
    if (have_attributes)
        pthread_attr_destroy(&attributes);
    free(stacks);
}

// The lock and the wakeups straight on the kernel's futexes: the C
// library's mutexes and condition variables would cost the static stub
// several KiB for the same two operations. The lock word is 0 when free, 1
// when held, 2 when held and waited for.
static int lock_word;
// Each kind of waiter waits for its count to move; waiting counts them, so
// that a wake with no one waiting costs no system call.
static int wake_counts[2];
static int waiting[2];

// The futex operations, on words that only this process uses. The kernel's
// header is not among musl's, so the two values of its interface are here.
enum { FUTEX_WAIT_PRIVATE = 128, FUTEX_WAKE_PRIVATE = 129 };

static void futex_call(int *word, int operation, int value)
{
    syscall(SYS_futex, word, operation, value, 0, 0, 0);
}

void work_lock(void)
{
    int seen = 0;
    if (__atomic_compare_exchange_n(&lock_word, &seen, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    if (seen != 2)
        seen = __atomic_exchange_n(&lock_word, 2, __ATOMIC_ACQUIRE);
    while (seen != 0) {
        futex_call(&lock_word, FUTEX_WAIT_PRIVATE, 2);
        seen = __atomic_exchange_n(&lock_word, 2, __ATOMIC_ACQUIRE);
    }
}

void work_unlock(void)
{
    if (__atomic_exchange_n(&lock_word, 0, __ATOMIC_RELEASE) == 2)
        futex_call(&lock_word, FUTEX_WAKE_PRIVATE, 1);
}

void work_wait(int waiter)
{
    int seen = __atomic_load_n(&wake_counts[waiter], __ATOMIC_RELAXED);
    waiting[waiter]++;
    work_unlock();
    // Returns at once when a wake came since the count was read.
    futex_call(&wake_counts[waiter], FUTEX_WAIT_PRIVATE, seen);
    work_lock();
    waiting[waiter]--;
}

static void wake_waiters(int waiter, int count)
{
    if (waiting[waiter] == 0)
        return;
    __atomic_add_fetch(&wake_counts[waiter], 1, __ATOMIC_RELAXED);
    futex_call(&wake_counts[waiter], FUTEX_WAKE_PRIVATE, count);
}

void work_wake(int waiter)
{
    wake_waiters(waiter, INT_MAX);
}

void work_wake_one(int waiter)
{
    wake_waiters(waiter, 1);
}
