// The benchmark's floor for laying a tree down: its directories and files
// made straight from memory, under their own names, on as many threads as
// asked, with nothing read and nothing made crash-safe. What the installer
// takes beyond it is its reading, its check and its safety; what this takes
// is the filesystem's own cost of making the files.
//
//   make_floor DIR DIRECTORIES FILES BYTES [THREADS]
//
// Makes DIRECTORIES directories D0, D1, ... in DIR, each with FILES files
// F0000.DAT, ... of BYTES bytes, each written in 128 KiB writes and stamped,
// as the installer's writers write them. A thread claims a directory at a
// time, makes it and fills it, so that no two fill one directory; THREADS
// defaults to one for each processor this process may run on. Exits 0 when
// every file was made, 1 when one could not be, 64 on a wrong command line.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { WINDOW = 128 * 1024, THREADS_MAX = 64 };

struct FloorRun {
    int dir;
    long directories, files;
    long long bytes;
    long next_directory;  // the first directory that no thread has claimed
    bool failed[THREADS_MAX];
};

struct FloorThread {
    FloorRun *run;
    int index;
};

static unsigned char window[WINDOW];

// Makes one file of the run's size in dir; returns whether it was made.
static bool make_file(const FloorRun *run, int dir, const char *name)
{
    int handle = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (handle < 0)
        return false;
    bool whole = true;
    for (long long done = 0; whole && done < run->bytes;) {
        size_t want = run->bytes - done < WINDOW ? (size_t)(run->bytes - done) : (size_t)WINDOW;
        ssize_t put = write(handle, window, want);
        whole = put == (ssize_t)want;
        done += want;
    }
    // The installer's stamp: a fixed time, as a package gives.
    struct timespec stamp[2] = {{757996440, 0}, {757996440, 0}};
    whole = whole && futimens(handle, stamp) == 0;
    return close(handle) == 0 && whole;
}

// Claims directories until none is left, and fills each.
static void *fill_directories(void *argument)
{
    FloorThread *thread = (FloorThread *)argument;
    FloorRun *run = thread->run;
    for (;;) {
        long number = __atomic_fetch_add(&run->next_directory, 1, __ATOMIC_RELAXED);
        if (number >= run->directories)
            return 0;
        char name[32];
        snprintf(name, sizeof name, "D%ld", number);
        int dir = -1;
        if (mkdirat(run->dir, name, 0755) == 0)
            dir = openat(run->dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            run->failed[thread->index] = true;
            return 0;
        }
        for (long file = 0; file < run->files; file++) {
            snprintf(name, sizeof name, "F%04ld.DAT", file);
            if (!make_file(run, dir, name)) {
                run->failed[thread->index] = true;
                close(dir);
                return 0;
            }
        }
        close(dir);
    }
}

int main(int argc, char **argv)
{
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: make_floor DIR DIRECTORIES FILES BYTES [THREADS]\n");
        return 64;
    }
    FloorRun run;
    memset(&run, 0, sizeof run);
    run.dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run.dir < 0) {
        perror(argv[1]);
        return 1;
    }
    run.directories = atol(argv[2]);
    run.files = atol(argv[3]);
    run.bytes = atoll(argv[4]);
    cpu_set_t allowed;
    int threads = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    if (argc == 6)
        threads = atoi(argv[5]);
    if (threads > run.directories)
        threads = run.directories > 0 ? (int)run.directories : 1;
    if (run.directories < 0 || run.files < 0 || run.bytes < 0 || threads < 1 || threads > THREADS_MAX) {
        fprintf(stderr, "make_floor: counts from 0, threads from 1 to %d\n", THREADS_MAX);
        return 64;
    }
    memset(window, 0x5A, sizeof window);
    pthread_t handles[THREADS_MAX];
    FloorThread jobs[THREADS_MAX];
    for (int i = 0; i < threads; i++) {
        jobs[i] = FloorThread{&run, i};
        if (i > 0 && pthread_create(&handles[i], 0, fill_directories, &jobs[i]) != 0) {
            fprintf(stderr, "make_floor: no thread\n");
            return 1;
        }
    }
    fill_directories(&jobs[0]);
    for (int i = 1; i < threads; i++)
        pthread_join(handles[i], 0);
    for (int i = 0; i < threads; i++)
        if (run.failed[i]) {
            fprintf(stderr, "make_floor: a directory or file could not be made\n");
            return 1;
        }
    return 0;
}
