// File services: DOS-style handles, attributes and stamps over POSIX calls.
// Every wrapper retries EINTR and short transfers itself, so a caller sees
// one result and errno from the call that failed.
#include "platform/platform.h"

#include "platform/cp437.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

// Longest path handed to the system; longer ones fail with ENAMETOOLONG.
enum { PATH_BUFFER = PATH_MAX };

#ifdef VEMO_READ_FAULT_HOOK
// The test hook of file_inject_read_fault, built into the tests only: reads
// counted since it was set, the read that fails, and how it fails.
static int64_t reads_made;
static int64_t fault_read;      // 0: none
static int64_t fault_partial;   // bytes that the faulty read gets first
static bool fault_next;         // the partial read came: the next one fails

void file_inject_read_fault(int64_t nth, int64_t partial)
{
    reads_made = 0;
    fault_read = nth;
    fault_partial = partial;
    fault_next = false;
}

int64_t file_reads_made(void)
{
    return reads_made;
}

// Counts a system read of *wanted bytes. Returns true when it is the one to
// fail; otherwise it may cut *wanted to the part that comes first.
static bool hook_fails_read(size_t *wanted)
{
    // Threads that lay down files read at once, so the hook's state is
    // shared with atomics; with several, the read after a partial one may
    // be another thread's.
    int64_t made = __atomic_add_fetch(&reads_made, 1, __ATOMIC_RELAXED);
    bool next = __atomic_load_n(&fault_next, __ATOMIC_RELAXED);
    int64_t nth = __atomic_load_n(&fault_read, __ATOMIC_RELAXED);
    bool fails = next || (nth > 0 && made == nth);
    // The part always comes short of what was asked, so that the loop reads
    // again and meets the error.
    size_t part = *wanted > 1 ? (size_t)fault_partial < *wanted ? (size_t)fault_partial : *wanted - 1 : 0;
    if (fails && !next && part > 0) {
        __atomic_store_n(&fault_next, true, __ATOMIC_RELAXED);
        *wanted = part;
        return false;
    }
    if (fails) {
        __atomic_store_n(&fault_next, false, __ATOMIC_RELAXED);
        __atomic_store_n(&fault_read, 0, __ATOMIC_RELAXED);
    }
    return fails;
}
#else
static bool hook_fails_read(size_t *)
{
    return false;
}
#endif

// One system read, at offset or at the position when offset is negative,
// through the test hook where the tests build one in.
static ssize_t read_once(int handle, char *into, size_t wanted, int64_t offset)
{
    if (hook_fails_read(&wanted)) {
        errno = EIO;
        return -1;
    }
    return offset < 0 ? read(handle, into, wanted) : pread(handle, into, wanted, (off_t)offset);
}

// Copies a DOS path into buffer with '\' turned into '/'. Returns buffer, or
// null (errno ENAMETOOLONG) when it does not fit.
static char *path_convert(const char *path, char *buffer)
{
    size_t length = strlen(path);
    if (length >= PATH_BUFFER) {
        errno = ENAMETOOLONG;
        return 0;
    }
    for (size_t i = 0; i <= length; i++)
        buffer[i] = path[i] == '\\' ? '/' : path[i];
    return buffer;
}

int file_open(const char *path, unsigned access, unsigned permission)
{
    char converted[PATH_BUFFER];
    if (!path_convert(path, converted))
        return -1;
    int flags = O_CLOEXEC;
    bool reads = access & FILE_ACCESS_READ;
    bool writes = access & FILE_ACCESS_WRITE;
    if (reads && writes)
        flags |= O_RDWR;
    else if (writes)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (access & FILE_ACCESS_CREATE)
        flags |= O_CREAT;
    if (access & FILE_ACCESS_TRUNCATE)
        flags |= O_TRUNC;
    if (access & FILE_ACCESS_EXCLUSIVE)
        flags |= O_EXCL;
    mode_t mode = (permission & 0x0080) ? 0666 : 0444;
    int handle;
    // openat rather than open: musl's open() follows O_CLOEXEC with an
    // fcntl that only kernels before 2.6.23 need, a call for every file.
    do
        handle = openat(AT_FDCWD, converted, flags, mode);
    while (handle < 0 && errno == EINTR);
    if (handle < 0)
        return -1;
    if (!writes) {
        // Opening for writing already refuses a directory; a read-only open
        // does not, and DOS never hands out a directory as a file.
        struct stat status;
        if (fstat(handle, &status) != 0 || S_ISDIR(status.st_mode)) {
            close(handle);
            errno = EISDIR;
            return -1;
        }
    }
    return handle;
}

// Reads until count bytes, the end of the file or an error; at offset, or at
// the position when offset is negative. An error is an error even after some
// bytes came: taken for a short count, it would look like the end of the file.
static int64_t read_loop(int handle, void *buffer, int64_t count, int64_t offset)
{
    if (count <= 0)
        return 0;
    int64_t done = 0;
    while (done < count) {
        ssize_t got = read_once(handle, (char *)buffer + done, (size_t)(count - done), offset < 0 ? -1 : offset + done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

int64_t file_read(int handle, void *buffer, int64_t count)
{
    return read_loop(handle, buffer, count, -1);
}

int64_t file_read_at(int handle, void *buffer, int64_t count, int64_t offset)
{
    return offset < 0 ? -1 : read_loop(handle, buffer, count, offset);
}

int file_advise_sequential(int handle)
{
    return posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL) == 0 ? 0 : -1;
}

int file_advise_soon(int handle, int64_t offset, int64_t length)
{
    return posix_fadvise(handle, (off_t)offset, (off_t)length, POSIX_FADV_WILLNEED) == 0 ? 0 : -1;
}

// Writes until count bytes or an error; at offset, or at the position when
// offset is negative.
static int64_t write_loop(int handle, const void *buffer, int64_t count, int64_t offset)
{
    if (count <= 0)
        return 0;
    int64_t done = 0;
    while (done < count) {
        const char *from = (const char *)buffer + done;
        size_t wanted = (size_t)(count - done);
        ssize_t put = offset < 0 ? write(handle, from, wanted) : pwrite(handle, from, wanted, (off_t)(offset + done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? done : -1;
        }
        if (put == 0) {
            errno = ENOSPC;
            break;
        }
        done += put;
    }
    return done;
}

int64_t file_write(int handle, const void *buffer, int64_t count)
{
    return write_loop(handle, buffer, count, -1);
}

int stream_write(int stream, const char *text, size_t length)
{
    return write_loop(stream, text, (int64_t)length, -1) == (int64_t)length ? 0 : -1;
}

int64_t file_write_at(int handle, const void *buffer, int64_t count, int64_t offset)
{
    return offset < 0 ? -1 : write_loop(handle, buffer, count, offset);
}

int64_t file_seek(int handle, int64_t offset, int origin)
{
    int whence;
    if (origin == FILE_SEEK_START)
        whence = SEEK_SET;
    else if (origin == FILE_SEEK_CURRENT)
        whence = SEEK_CUR;
    else {
        errno = EINVAL;
        return -1;
    }
    return lseek(handle, (off_t)offset, whence);
}

int64_t file_length(int handle)
{
    struct stat status;
    if (fstat(handle, &status) != 0)
        return -1;
    return status.st_size;
}

int file_close(int handle)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    // close() is not retried on EINTR: on Linux the descriptor is gone then.
    return close(handle) == 0 ? 0 : -1;
}

// The DOS date and time, in local time, as seconds. A package stamps most
// files alike, so the last answer is kept.
static time_t stamp_seconds(unsigned date, unsigned time)
{
    // Each thread that lays down files keeps its own.
    static __thread unsigned known_date, known_time;
    static __thread time_t known_seconds;
    static __thread bool known = false;
    if (!known || date != known_date || time != known_time) {
        StampFields fields;
        stamp_fields(date, time, &fields);
        known = true;
        known_date = date;
        known_time = time;
        known_seconds = (time_t)stamp_local_seconds(&fields);
    }
    return known_seconds;
}

// utimensat straight from the kernel, which takes the handle alone for a
// null name (futimens): the C library's wrapper, with its fallbacks for
// kernels older than the stub supports, costs the static stub some 400
// bytes. Returns 0, or -1 with errno set.
static int stamps_set(int dir, const char *name, const struct timespec stamps[2], int flags)
{
    static_assert(sizeof(time_t) == 8 && sizeof(long) == 8, "the kernel's 64-bit timespec");
    return (int)syscall(SYS_utimensat, dir, name, stamps, flags);
}

int file_set_stamp(int handle, unsigned date, unsigned time)
{
    struct timespec stamps[2];
    stamps[0].tv_sec = stamp_seconds(date, time);
    stamps[0].tv_nsec = 0;
    stamps[1] = stamps[0];
    if (stamps_set(handle, 0, stamps, 0) != 0)
        return errno ? errno : EIO;
    return 0;
}

int file_stamp_at(int dir, const char *name, unsigned date, unsigned time)
{
    struct timespec stamps[2];
    stamps[0].tv_sec = stamp_seconds(date, time);
    stamps[0].tv_nsec = 0;
    stamps[1] = stamps[0];
    // A package name, translated as every entry's (platform/entry.cpp).
    char disk[NAME_MAX + 1];
    if (cp437_to_utf8(name, true, disk, sizeof disk) < 0)
        return ENAMETOOLONG;
    if (stamps_set(dir, disk, stamps, AT_SYMLINK_NOFOLLOW) != 0)
        return errno ? errno : EIO;
    return 0;
}

int file_delete(const char *path)
{
    char converted[PATH_BUFFER];
    if (!path_convert(path, converted))
        return -1;
    struct stat status;
    if (lstat(converted, &status) != 0)
        return -1;
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (S_ISREG(status.st_mode) && !(status.st_mode & S_IWUSR)) {
        errno = EACCES;
        return -1;
    }
    return unlink(converted) == 0 ? 0 : -1;
}

// The DOS attribute bits of a stat result.
static int attributes_of(const struct stat *status)
{
    int read_only = (status->st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READ_ONLY;
    if (S_ISDIR(status->st_mode))
        return FILE_ATTRIBUTE_DIRECTORY | read_only;
    // A FIFO, device or socket is no file to read or write: the system's.
    if (!S_ISREG(status->st_mode))
        return FILE_ATTRIBUTE_SYSTEM | read_only;
    return FILE_ATTRIBUTE_ARCHIVE | read_only;
}

// Converts the path and stats what it names. Returns 0, or -1.
static int path_stat(const char *path, char *converted, struct stat *status)
{
    if (!path_convert(path, converted))
        return -1;
    return stat(converted, status) == 0 ? 0 : -1;
}

int file_get_attributes(const char *path)
{
    char converted[PATH_BUFFER];
    struct stat status;
    if (path_stat(path, converted, &status) != 0)
        return -1;
    return attributes_of(&status);
}

int file_set_attributes(const char *path, int bits)
{
    char converted[PATH_BUFFER];
    struct stat status;
    if (path_stat(path, converted, &status) != 0)
        return -1;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    mode_t mode = status.st_mode & 07777;
    mode_t wanted = (bits & FILE_ATTRIBUTE_READ_ONLY) ? mode & ~(mode_t)0222 : mode | S_IWUSR;
    if (wanted == mode)
        return 0;
    return chmod(converted, wanted) == 0 ? 0 : -1;
}

void file_size_limit_ignore(void)
{
    signal(SIGXFSZ, SIG_IGN);
}

int dir_free_space(const char *path, DiskSpace *space)
{
    space->bytes = space->inodes = -1;
    space->block_size = 4096;
    char converted[PATH_BUFFER];
    // The system's own count (statvfs is the C library's translation of
    // it, some hundreds of bytes of the static stub); a filesystem that
    // names no fragment size counts in its blocks.
    struct statfs status;
    if (!path_convert(path, converted) || statfs(converted, &status) != 0)
        return -1;
    int64_t unit = status.f_frsize > 0 ? (int64_t)status.f_frsize : (int64_t)status.f_bsize;
    space->bytes = (int64_t)status.f_bavail * unit;
    if (unit > 0)
        space->block_size = unit;
    // A filesystem that makes inodes as it needs them reports none at all.
    if (status.f_files > 0)
        space->inodes = (int64_t)status.f_ffree;
    return 0;
}
