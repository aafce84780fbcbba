// Directory handles and the entries in them: paths are resolved level by
// level from the current directory, links on the way followed only when
// their owner may be trusted, and every entry is then looked at, made,
// renamed or removed relative to its directory's handle, never through a
// final link. Every name given here is a package name in code page 437,
// and reaches the system as its UTF-8 translation (cp437_to_utf8), so that
// the disk holds the characters that the screen and the report show.
#include "platform/platform.h"

#include "platform/cp437.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// What renameat2 takes to refuse an existing target.
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif

// A name on the disk, at most a level: its translation, in NAME_MAX + 1
// bytes.
typedef char DiskName[NAME_MAX + 1];

// The package name as the disk holds it. Returns disk, or null with errno
// ENAMETOOLONG.
static const char *disk_name(const char *name, DiskName disk)
{
    return cp437_to_utf8(name, true, disk, sizeof(DiskName)) < 0 ? 0 : disk;
}

// Whether a link found in dir may be followed: the user running the
// installer made it, or the owner of the directory that holds it did.
static bool link_trusted(int dir, const struct stat *link)
{
    if (link->st_uid == geteuid())
        return true;
    struct stat holder;
    return fstat(dir, &holder) == 0 && holder.st_uid == link->st_uid;
}

// Opens the level name below dir as a directory. Returns a handle, or -1.
static int level_open(int dir, const char *name)
{
    int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0 || (errno != ELOOP && errno != ENOTDIR))
        return next;
    int saved = errno;
    struct stat link;
    if (fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
        errno = saved;
        return -1;
    }
    if (!link_trusted(dir, &link)) {
        errno = ELOOP;
        return -1;
    }
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Every directory may take an installation here.
int dir_check_current(void)
{
    return 0;
}

int dir_open(const char *path)
{
    int dir = openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || strcmp(path, ".") == 0)
        return dir;
    char name[NAME_MAX + 1];
    DiskName disk;
    for (const char *level = path;;) {
        size_t length = strcspn(level, "/\\");
        int next = -1;
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
        } else {
            memcpy(name, level, length);
            name[length] = '\0';
            if (disk_name(name, disk))
                next = level_open(dir, disk);
        }
        int saved = errno;
        close(dir);
        errno = saved;
        if (next < 0 || level[length] == '\0')
            return next;
        dir = next;
        level += length + 1;
    }
}

int dir_close(int dir)
{
    return close(dir) == 0 ? 0 : -1;
}

int dir_identity(int dir, uint64_t identity[2])
{
    struct stat status;
    if (fstat(dir, &status) != 0)
        return -1;
    identity[0] = (uint64_t)status.st_dev;
    identity[1] = (uint64_t)status.st_ino;
    return 0;
}

int entry_get_facts(int dir, const char *package_name, PathFacts *facts)
{
    memset(facts, 0, sizeof *facts);
    facts->length = -1;
    DiskName disk;
    if (!disk_name(package_name, disk))
        return -1;
    const char *name = disk;
    struct stat status;
    if (fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    facts->exists = true;
    facts->mode = status.st_mode & 07777;
    facts->owner = status.st_uid;
    facts->group = status.st_gid;
    facts->is_link = S_ISLNK(status.st_mode);
    facts->is_regular = S_ISREG(status.st_mode);
    facts->is_directory = S_ISDIR(status.st_mode);
    if (facts->is_link) {
        // A link that may be followed counts for what it names: a directory,
        // or a file that the operator keeps elsewhere.
        struct stat named;
        if (link_trusted(dir, &status) && fstatat(dir, name, &named, 0) == 0) {
            facts->is_directory = S_ISDIR(named.st_mode);
            facts->links_file = S_ISREG(named.st_mode);
            facts->linked_length = facts->links_file ? named.st_size : -1;
        }
    } else if (facts->is_regular) {
        facts->read_only = !(status.st_mode & S_IWUSR);
        facts->length = status.st_size;
    }
    return 0;
}

int file_open_linked_at(int dir, const char *package_name)
{
    DiskName disk;
    const char *name = disk_name(package_name, disk);
    if (!name)
        return -1;
    struct stat link;
    if (fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISLNK(link.st_mode) || !link_trusted(dir, &link)) {
        errno = ELOOP;
        return -1;
    }
    // Opened for reading only, which a stamp needs no more than, and
    // without blocking should a FIFO stand at the far end.
    int handle;
    do
        handle = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (handle < 0 && errno == EINTR);
    if (handle < 0)
        return -1;
    struct stat named;
    if (fstat(handle, &named) != 0 || !S_ISREG(named.st_mode)) {
        close(handle);
        errno = EINVAL;
        return -1;
    }
    return handle;
}

int dir_create_at(int dir, const char *name)
{
    DiskName disk;
    return disk_name(name, disk) && mkdirat(dir, disk, 0777) == 0 ? 0 : -1;
}

int file_create_at(int dir, const char *name)
{
    DiskName disk;
    if (!disk_name(name, disk))
        return -1;
    int handle;
    do
        handle = openat(dir, disk, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (handle < 0 && errno == EINTR);
    return handle;
}

// Whether the run has the superuser's privileges; asked once by each
// writer thread at most, which all get the same answer.
static bool run_as_superuser(void)
{
    static int superuser = -1;
    int known = __atomic_load_n(&superuser, __ATOMIC_RELAXED);
    if (known < 0) {
        known = geteuid() == 0;
        __atomic_store_n(&superuser, known, __ATOMIC_RELAXED);
    }
    return known == 1;
}

int file_create_unnamed(int dir)
{
    // The name is given through the handle itself, which takes the
    // superuser's privilege, or through /proc.
    // Writer threads may ask at once; each comes to the same answer.
    static int usable = -1;
    int known = __atomic_load_n(&usable, __ATOMIC_RELAXED);
    if (known < 0) {
        known = run_as_superuser() || access("/proc/self/fd", X_OK) == 0;
        __atomic_store_n(&usable, known, __ATOMIC_RELAXED);
    }
    if (!known) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int handle;
    do
        handle = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    while (handle < 0 && errno == EINTR);
    return handle;
}

int file_link_at(int handle, int dir, const char *package_name)
{
    DiskName disk;
    const char *name = disk_name(package_name, disk);
    if (!name)
        return -1;
    if (run_as_superuser()) {
        if (linkat(handle, "", dir, name, AT_EMPTY_PATH) == 0)
            return 0;
        // Without the privilege itself (in a namespace, say), try /proc.
        if (errno != ENOENT)
            return -1;
    }
    char path[40] = "/proc/self/fd/";
    text_decimal(handle, path + strlen(path));
    return linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : -1;
}

int file_rename_at(int dir, const char *package_from, const char *package_to, bool replace)
{
    DiskName disk_from, disk_to;
    const char *from = disk_name(package_from, disk_from), *to = disk_name(package_to, disk_to);
    if (!from || !to)
        return -1;
    if (replace)
        return renameat(dir, from, dir, to) == 0 ? 0 : -1;
    if (syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A filesystem that cannot refuse for itself: a link to the new name
    // fails on anything there, and then the old name goes.
    if (linkat(dir, from, dir, to, 0) == 0) {
        unlinkat(dir, from, 0);
        return 0;
    }
    // One without links either (exFAT, FAT: EPERM): a look, then the
    // rename, which leaves a moment in which a file made at the name by
    // someone else would be replaced.
    if (errno != EPERM && errno != EOPNOTSUPP)
        return -1;
    struct stat status;
    if (fstatat(dir, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return renameat(dir, from, dir, to) == 0 ? 0 : -1;
}

int file_delete_at(int dir, const char *name)
{
    DiskName disk;
    return disk_name(name, disk) && unlinkat(dir, disk, 0) == 0 ? 0 : -1;
}

int file_take_over(int handle, const PathFacts *facts)
{
    // Only the superuser may give a file away; for others the new file
    // stays theirs, as a copy they made would.
    if (run_as_superuser()) {
        int ignored = fchown(handle, facts->owner, facts->group);
        (void)ignored;
    }
    return fchmod(handle, (facts->mode & 07777) | S_IWUSR) == 0 ? 0 : -1;
}

// The regular file at name opened for the lock, made when missing: read
// only where it may not be written (another user's lock file, a read-only
// filesystem); never through a link, and never blocking on a FIFO. Returns
// the handle, or -1 with errno (ELOOP for a link, EISDIR for a directory,
// EEXIST for a FIFO, device or socket).
static int lock_open(int dir, const char *name)
{
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int handle;
    do
        handle = openat(dir, name, O_RDWR | O_CREAT | flags, 0644);
    while (handle < 0 && errno == EINTR);
    if (handle < 0 && (errno == EACCES || errno == EROFS)) {
        int refused = errno;
        do
            handle = openat(dir, name, O_RDONLY | flags);
        while (handle < 0 && errno == EINTR);
        // Nothing there: it is the directory that refuses a new file.
        if (handle < 0 && errno == ENOENT)
            errno = refused;
    }
    if (handle < 0)
        return -1;
    struct stat status;
    int looked = fstat(handle, &status);
    if (looked != 0 || !S_ISREG(status.st_mode)) {
        int saved = looked != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : EEXIST;
        close(handle);
        errno = saved;
        return -1;
    }
    return handle;
}

int file_lock_at(int dir, const char *package_name)
{
    DiskName disk;
    const char *name = disk_name(package_name, disk);
    if (!name)
        return -1;
    for (;;) {
        int handle = lock_open(dir, name);
        if (handle < 0)
            return -1;
        int locked;
        do
            locked = flock(handle, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            int saved = errno == EAGAIN ? EWOULDBLOCK : errno;
            close(handle);
            errno = saved;
            return -1;
        }
        // A run that ends removes its lock file while it holds it: a lock
        // taken on a file no longer under the name keeps nobody out.
        struct stat held, named;
        if (fstat(handle, &held) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return handle;
        close(handle);
    }
}

int file_unlock_at(int dir, const char *package_name, int handle)
{
    DiskName disk;
    const char *name = disk_name(package_name, disk);
    if (!name) {
        close(handle);
        return -1;
    }
    // Removed while still held, so that no other run takes the lock on a
    // file that is about to lose its name.
    int removed = unlinkat(dir, name, 0);
    int saved = errno;
    close(handle);
    errno = saved;
    return removed == 0 ? 0 : -1;
}

// The entries of a directory from its start, a block of them at a time.
struct EntryBlock {
    char bytes[1024];
    long got, at;
};

// Rewinds the directory's handle for entry_next.
static int entries_rewind(int dir, EntryBlock *block)
{
    block->got = block->at = 0;
    return lseek(dir, 0, SEEK_SET) < 0 ? -1 : 0;
}

// The next entry's name, "." and ".." passed over. Returns it, or null at
// the end or when the directory cannot be read.
static const char *entry_next(int dir, EntryBlock *block)
{
    for (;;) {
        if (block->at + 19 >= block->got) {
            long got = syscall(SYS_getdents64, dir, block->bytes, sizeof block->bytes);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return 0;
            block->got = got;
            block->at = 0;
        }
        // Each entry: inode (8 bytes), offset (8), its length (2), its type
        // (1), then the name and its NUL.
        unsigned short length;
        memcpy(&length, block->bytes + block->at + 16, sizeof length);
        if (length == 0) {
            block->at = block->got;
            continue;
        }
        const char *name = block->bytes + block->at + 19;
        block->at += length;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
            return name;
    }
}

int dir_find_prefixed(int dir, const char *prefix, bool remove)
{
    // The directory's own handle is read: nothing else reads from it, and
    // the entries are read from its start.
    if (lseek(dir, 0, SEEK_SET) < 0)
        return -1;
    size_t prefix_length = strlen(prefix);
    int found = 0;
    char block[8192];
    for (;;) {
        long got = syscall(SYS_getdents64, dir, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return found;
        // Each entry: inode (8 bytes), offset (8), its length (2), its
        // type (1), then the name and its NUL.
        for (long at = 0; at + 19 < got;) {
            unsigned short length;
            memcpy(&length, block + at + 16, sizeof length);
            if (length == 0)
                break;
            const char *name = block + at + 19;
            if (strncmp(name, prefix, prefix_length) == 0) {
                found++;
                if (remove && (unsigned char)block[at + 18] != DT_DIR)
                    unlinkat(dir, name, 0);
            }
            at += length;
        }
    }
}

// How deep a tree is removed or merged: a package's paths have fewer
// levels; each level holds a block of entries on the stack.
enum { TREE_DEPTH_MAX = 24 };

// Removes name in dir, and everything in it for a directory.
static int tree_remove(int dir, const char *name, int depth)
{
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -1;
    if (depth >= TREE_DEPTH_MAX) {
        errno = ELOOP;
        return -1;
    }
    int inner = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0)
        return -1;
    // Entries go as they are read, so each pass reads from the start again,
    // until one removes nothing.
    EntryBlock block;
    for (bool removed = true; removed && entries_rewind(inner, &block) == 0;) {
        removed = false;
        while (const char *entry = entry_next(inner, &block))
            removed |= tree_remove(inner, entry, depth + 1) == 0;
    }
    close(inner);
    return unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : -1;
}

int dir_remove_tree_at(int dir, const char *package_name)
{
    DiskName disk;
    return disk_name(package_name, disk) ? tree_remove(dir, disk, 0) : -1;
}

// Moves the entry from to to, disk names both, as dir_move_at does.
static int entry_move(int from_dir, const char *from, int to_dir, const char *to)
{
    if (syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat status;
    if (fstatat(to_dir, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return renameat(from_dir, from, to_dir, to) == 0 ? 1 : -1;
}

int dir_move_at(int from_dir, const char *package_from, int to_dir, const char *package_to)
{
    DiskName disk_from, disk_to;
    const char *from = disk_name(package_from, disk_from), *to = disk_name(package_to, disk_to);
    return from && to ? entry_move(from_dir, from, to_dir, to) : -1;
}

// Moves the entries of from into to, as dir_merge_at. Returns 0, or the
// errno of the first entry that could not go.
static int tree_merge(int from, int to, bool replace, int depth)
{
    int failed = 0;
    EntryBlock block;
    // An entry that moves is gone from from: read it again from the start
    // until a pass moves nothing.
    for (bool moved = true; moved && entries_rewind(from, &block) == 0;) {
        moved = false;
        while (const char *name = entry_next(from, &block)) {
            if (entry_move(from, name, to, name) >= 0) {
                moved = true;
                continue;
            }
            int why = errno;
            struct stat ours, theirs;
            if (why != EEXIST || fstatat(from, name, &ours, AT_SYMLINK_NOFOLLOW) != 0 ||
                fstatat(to, name, &theirs, AT_SYMLINK_NOFOLLOW) != 0) {
                failed = failed ? failed : why;
                continue;
            }
            if (S_ISDIR(ours.st_mode) && S_ISDIR(theirs.st_mode) && depth < TREE_DEPTH_MAX) {
                int inner_from = openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                int inner_to = openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                int inner = inner_from < 0 || inner_to < 0 ? errno : tree_merge(inner_from, inner_to, replace, depth + 1);
                if (inner_from >= 0)
                    close(inner_from);
                if (inner_to >= 0)
                    close(inner_to);
                failed = failed ? failed : inner;
            } else if (S_ISREG(ours.st_mode) && S_ISREG(theirs.st_mode)) {
                if (replace || theirs.st_size == 0) {
                    // A replaced file hands on its permission bits and its owner.
                    if (run_as_superuser()) {
                        int ignored = fchownat(from, name, theirs.st_uid, theirs.st_gid, AT_SYMLINK_NOFOLLOW);
                        (void)ignored;
                    }
                    fchmodat(from, name, (theirs.st_mode & 07777) | S_IWUSR, 0);
                    if (renameat(from, name, to, name) == 0)
                        moved = true;
                    else
                        failed = failed ? failed : errno;
                } else if (unlinkat(from, name, 0) == 0) {
                    moved = true;
                }
            } else {
                failed = failed ? failed : EEXIST;
            }
        }
    }
    return failed;
}

int dir_merge_at(int from_dir, const char *package_from, int to_dir, bool replace)
{
    DiskName disk;
    if (!disk_name(package_from, disk))
        return -1;
    int from = openat(from_dir, disk, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return -1;
    int failed = tree_merge(from, to_dir, replace, 0);
    close(from);
    errno = failed;
    return failed ? -1 : 0;
}
