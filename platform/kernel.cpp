// A few C-library calls for the static stub, straight from the kernel: the
// C library's own carry translations and fallbacks for kernels older than
// any the stub runs on, some 2.2 KiB of the stub's 64. Only the static
// stub links this, as it links platform/memory.cpp; every other build keeps
// the C library's.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" {

#ifdef __x86_64__
// stat, lstat and fstat come here too. The kernel's record on x86-64 is
// the C library's.
static_assert(sizeof(struct stat) == 144, "the kernel's struct stat");
int fstatat(int dir, const char *path, struct stat *status, int flags)
{
    return (int)syscall(SYS_newfstatat, dir, path, status, flags);
}
#endif

// The stub changes only files that it opened to write, never a handle
// opened for its path alone, for which the C library would go by /proc.
int fchmod(int handle, mode_t mode)
{
    return (int)syscall(SYS_fchmod, handle, mode);
}

int fchown(int handle, uid_t owner, gid_t group)
{
    return (int)syscall(SYS_fchown, handle, owner, group);
}

// The mode comes only with a file to make.
int openat(int dir, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return (int)syscall(SYS_openat, dir, path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

// The stub names no flags; the kernel's call takes none.
int fchmodat(int dir, const char *path, mode_t mode, int flags)
{
    if (flags != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return (int)syscall(SYS_fchmodat, dir, path, mode);
}

int pipe2(int ends[2], int flags)
{
    return (int)syscall(SYS_pipe2, ends, flags);
}

int getrlimit(int resource, struct rlimit *limit)
{
    return (int)syscall(SYS_prlimit64, 0, resource, 0, limit);
}

// The stub asks the time only where a thread waits to be joined, which
// waits without a limit; the C library's looks the kernel's fast page up
// for it by name (some 900 bytes). The C library calls it by its inner name.
int __clock_gettime(clockid_t clock, struct timespec *now)
{
    return (int)syscall(SYS_clock_gettime, clock, now);
}
int clock_gettime(clockid_t clock, struct timespec *now) __attribute__((alias("__clock_gettime")));

// The kernel fills only as many bytes of the set as it knows processors
// for, and says how many.
int sched_getaffinity(pid_t process, size_t size, cpu_set_t *set)
{
    long filled = syscall(SYS_sched_getaffinity, process, size, set);
    if (filled < 0)
        return -1;
    memset((char *)set + filled, 0, size - (size_t)filled);
    return 0;
}
}
