// The run's place and its log, as the command line names them: the
// directory installed into, made and entered, and the file that the log is
// appended to. The paths are the system's, taken as they are; a link at a
// path itself is followed only when its owner may be trusted, as for the
// package's own paths (platform/entry.cpp).
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Opens the directory that holds the path's last level, which goes into
// name ("." for a path that ends in the directory itself). Returns the
// handle, or -1 with errno.
static int parent_open(const char *path, char *name)
{
    char directory[PATH_MAX];
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof directory) {
        errno = length ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    memcpy(directory, path, length + 1);
    // "new/" names new.
    while (length > 1 && directory[length - 1] == '/')
        directory[--length] = '\0';
    char *slash = strrchr(directory, '/');
    text_copy(name, PATH_MAX, slash ? slash + 1 : directory);
    if (!*name)
        text_copy(name, PATH_MAX, ".");
    if (slash)
        slash[slash == directory] = '\0';
    return open(slash ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

static bool same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Whether the entry name in dir may be opened, a link followed: anything
// but a link that neither the user nor the directory's owner made.
static bool entry_trusted(int dir, const char *name)
{
    struct stat entry, holder;
    if (fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st_mode) ||
        entry.st_uid == geteuid() || (fstat(dir, &holder) == 0 && holder.st_uid == entry.st_uid))
        return true;
    errno = ELOOP;
    return false;
}

int path_absolute(const char *path, char *out, size_t size)
{
    ssize_t used = 0;
    if (path[0] != '/') {
        // A byte kept for the separator: readlink may fill what it is given.
        used = readlink("/proc/self/cwd", out, size - 1);
        if (used < 0)
            return -1;
        out[used++] = '/';
    }
    if ((size_t)used + strlen(path) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out[used] = '\0';
    text_append(out, size, path);
    return 0;
}

// The directory that dir_enter entered last, as its parent names it from
// inside.
static char made_path[PATH_MAX + 3];

int dir_enter(const char *path, bool *made)
{
    char *name = made_path + 3;
    memcpy(made_path, "../", 3);
    *made = false;
    int parent = parent_open(path, name);
    if (parent < 0)
        return -1;
    *made = mkdirat(parent, name, 0777) == 0;
    int entered = -1;
    if ((*made || errno == EEXIST) && entry_trusted(parent, name)) {
        int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        entered = dir >= 0 ? (int)syscall(SYS_fchdir, dir) : -1;
        int saved = errno;
        if (dir >= 0)
            close(dir);
        errno = saved;
    }
    int saved = errno;
    // Made but not entered, it goes again: a refusal leaves nothing.
    if (entered < 0 && *made)
        unlinkat(parent, name, AT_REMOVEDIR);
    *made = *made && entered == 0;
    close(parent);
    errno = saved;
    return entered;
}

void dir_unmake(void)
{
    unlinkat(AT_FDCWD, made_path, AT_REMOVEDIR);
}

int path_depth_in_current(const char *path)
{
    char name[PATH_MAX];
    struct stat here, level, above;
    int dir = parent_open(path, name);
    if (dir < 0 || stat(".", &here) != 0) {
        if (dir >= 0)
            close(dir);
        return -1;
    }
    // Up from the entry's directory to the root, level by level.
    int depth = 0;
    while (fstat(dir, &level) == 0 && !same_file(&level, &here)) {
        int up = openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = up;
        if (up < 0 || fstat(up, &above) != 0 || same_file(&above, &level))
            depth = -2;
        if (depth < 0)
            break;
        depth++;
    }
    if (dir >= 0)
        close(dir);
    return depth < 0 ? -1 : depth;
}

int log_open(const char *path)
{
    char name[PATH_MAX];
    int dir = parent_open(path, name);
    if (dir < 0)
        return -1;
    // Without O_NONBLOCK a FIFO that nobody reads would hold the run here.
    int handle = entry_trusted(dir, name)
                     ? openat(dir, name, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)
                     : -1;
    int saved = errno;
    close(dir);
    struct stat log, program;
    // Appended to, the installer would lose its trailer.
    if (handle >= 0 && fstat(handle, &log) == 0 && stat(program_path(), &program) == 0 && same_file(&log, &program)) {
        close(handle);
        handle = -1;
        saved = ETXTBSY;
    }
    // A reader that is slow holds the run back, as a pipe should.
    int blocking = 0;
    if (handle >= 0)
        ioctl(handle, FIONBIO, &blocking);
    errno = saved;
    return handle;
}
