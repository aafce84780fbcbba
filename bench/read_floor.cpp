// The benchmark's floor for the integrity check: a plain parallel read of a
// whole file in 64 KiB blocks, one thread for each processor this process
// may run on, each claiming runs of 16 blocks (1 MiB, read in order) until
// none is left, as the check's threads claim its pieces. The check reads the
// same bytes and hashes them too, so its time over this one is what hashing
// and its own overhead cost.
//
//   read_floor FILE [THREADS]
//
// Exits 0 when every byte was read, 1 when a read failed or came short,
// 64 on a wrong command line.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { BLOCK = 64 * 1024, RUN = 16, THREADS_MAX = 64 };

struct FloorRun {
    int handle;
    long long length;
    int threads;
    long long next_block;  // the first block that no thread has claimed
    bool failed[THREADS_MAX];
};

struct FloorThread {
    FloorRun *run;
    int index;
};

// Reads runs of blocks until none is left.
static void *read_runs(void *argument)
{
    FloorThread *thread = (FloorThread *)argument;
    FloorRun *run = thread->run;
    long long blocks = (run->length + BLOCK - 1) / BLOCK;
    static thread_local unsigned char buffer[BLOCK];
    for (;;) {
        long long first = __atomic_fetch_add(&run->next_block, RUN, __ATOMIC_RELAXED);
        if (first >= blocks)
            return 0;
        long long last = first + RUN < blocks ? first + RUN : blocks;
        for (long long block = first; block < last; block++) {
            long long offset = block * BLOCK;
            long long want = offset + BLOCK < run->length ? (long long)BLOCK : run->length - offset;
            ssize_t got;
            do
                got = pread(run->handle, buffer, (size_t)want, offset);
            while (got < 0 && errno == EINTR);
            if (got != want) {
                run->failed[thread->index] = true;
                return 0;
            }
        }
    }
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: read_floor FILE [THREADS]\n");
        return 64;
    }
    FloorRun run;
    memset(&run, 0, sizeof run);
    run.handle = open(argv[1], O_RDONLY);
    struct stat facts;
    if (run.handle < 0 || fstat(run.handle, &facts) != 0) {
        perror(argv[1]);
        return 1;
    }
    run.length = facts.st_size;
    cpu_set_t allowed;
    run.threads = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    if (argc == 3)
        run.threads = atoi(argv[2]);
    long long blocks = (run.length + BLOCK - 1) / BLOCK;
    if (run.threads > blocks)
        run.threads = blocks > 0 ? (int)blocks : 1;
    if (run.threads < 1 || run.threads > THREADS_MAX) {
        fprintf(stderr, "read_floor: threads from 1 to %d\n", THREADS_MAX);
        return 64;
    }
    pthread_t threads[THREADS_MAX];
    FloorThread jobs[THREADS_MAX];
    for (int i = 0; i < run.threads; i++) {
        jobs[i] = FloorThread{&run, i};
        if (i > 0 && pthread_create(&threads[i], 0, read_runs, &jobs[i]) != 0) {
            fprintf(stderr, "read_floor: no thread\n");
            return 1;
        }
    }
    read_runs(&jobs[0]);
    for (int i = 1; i < run.threads; i++)
        pthread_join(threads[i], 0);
    for (int i = 0; i < run.threads; i++)
        if (run.failed[i]) {
            fprintf(stderr, "%s: a read failed or came short\n", argv[1]);
            return 1;
        }
    return 0;
}
