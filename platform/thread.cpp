// Work spread over threads: the same function run once per index, each on a
// thread of its own, and waited for. Workers hold the caught signals off, so
// that an interrupt reaches the main thread, whose handler gives the
// terminal back.
#include "platform/platform.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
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

void run_parallel(int count, void (*work)(void *context, int index), void *context)
{
    if (count > THREADS_MAX)
        count = THREADS_MAX;
    ThreadJob jobs[THREADS_MAX];
    pthread_t threads[THREADS_MAX];
    bool started[THREADS_MAX];
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    // Index 0 runs here; a thread that cannot be made leaves its index to
    // this one too, so the work is done whatever the system allows.
    for (int i = 1; i < count; i++) {
        jobs[i] = ThreadJob{work, context, i};
        started[i] = pthread_create(&threads[i], 0, thread_main, &jobs[i]) == 0;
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
}
