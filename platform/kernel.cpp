// A few C-library calls for the static stub, straight from the kernel: the
// C library's own carry translations and fallbacks for kernels older than
// any the stub runs on, or machinery for what the stub never does (threads
// cancelled, a child that goes on within the library), some 5.4 KiB of the
// stub's 64. Only the static
// stub links this, as it links platform/memory.cpp; every other build keeps
// the C library's.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sched.h>
#include <signal.h>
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

// The kernel's record of a signal's action on x86-64, and the return from
// a handler that it is told of: the call rt_sigreturn.
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
};
enum { KERNEL_SA_RESTORER = 0x04000000 };
extern "C" void signal_return(void);
__asm__(".text\n"
        ".type signal_return,@function\n"
        "signal_return:\n"
        "\tmov $15, %eax\n"
        "\tsyscall\n");

// The stub's handlers neither cancel threads nor change the process's
// owner, which the C library's sets up for on the first (some 600 bytes
// with its locks). signal() calls it by its inner name.
int __sigaction(int number, const struct sigaction *action, struct sigaction *old)
{
    KernelAction given, had;
    if (action) {
        given.handler = action->sa_handler;
        given.flags = (unsigned long)action->sa_flags | KERNEL_SA_RESTORER;
        given.restorer = signal_return;
        memcpy(&given.mask, &action->sa_mask, sizeof given.mask);
    }
    if (syscall(SYS_rt_sigaction, number, action ? &given : 0, old ? &had : 0, sizeof given.mask) != 0)
        return -1;
    if (old) {
        memset(old, 0, sizeof *old);
        old->sa_handler = had.handler;
        old->sa_flags = (int)had.flags;
        memcpy(&old->sa_mask, &had.mask, sizeof had.mask);
    }
    return 0;
}
int sigaction(int number, const struct sigaction *action, struct sigaction *old)
    __attribute__((alias("__sigaction")));

// The stub maps only fresh memory of its own, never over a mapping.
void *__mmap(void *start, size_t length, int protection, int flags, int handle, off_t offset)
{
    return (void *)syscall(SYS_mmap, start, length, protection, flags, handle, offset);
}
void *mmap(void *start, size_t length, int protection, int flags, int handle, off_t offset)
    __attribute__((alias("__mmap")));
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
    return openat(AT_FDCWD, path, flags, mode);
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

int dup2(int from, int to)
{
    return (int)syscall(SYS_dup2, from, to);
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

// The stub asks for a handful of plain names, none with '=' in it.
char *getenv(const char *name)
{
    for (char **entry = environ; entry && *entry; entry++) {
        const char *wanted = name, *have = *entry;
        while (*wanted && *wanted == *have)
            wanted++, have++;
        if (!*wanted && *have == '=')
            return (char *)have + 1;
    }
    return 0;
}

// The stub's child takes its own process group and the terminal, sets its
// signals back and runs the command, each a plain call of the kernel; the
// C library's fork keeps the bookkeeping of threads and of handlers at fork
// for a child that goes on within the library (some 800 bytes).
pid_t fork(void)
{
    return (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
}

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
