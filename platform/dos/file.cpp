// Files and directories over INT 21h. DOS has no directory handles: a
// handle here names a path relative to the current directory, which the
// entry operations put in front of a name. The installer's own names (its
// temporaries, its marker, its lock) get 8.3 names, since DOS holds no
// other.
#include "platform/platform.h"

#include "package/package.h"
#include "platform/dos/dos.h"

#include <errno.h>
#include <string.h>

// The longest path DOS takes, with its NUL.
enum { DOS_PATH_SIZE = 128 };
enum { DIRECTORIES_MAX = 8 };

static char directories[DIRECTORIES_MAX][DOS_PATH_SIZE];
static bool directory_used[DIRECTORIES_MAX];

void dos_registers_clear(DosRegisters *registers)
{
    memset(registers, 0, sizeof *registers);
    registers->ds = registers->es = dos_segment();
}

int dos_errno(unsigned code)
{
    switch (code) {
    case 2: case 3: case 15: case 18: return ENOENT;
    case 4: return EMFILE;
    case 5: return EACCES;
    case 6: return EBADF;
    case 8: return ENOMEM;
    case 19: return EROFS;
    case 21: return ENODEV;
    case 0x50: return EEXIST;
    }
    return EIO;
}

int dos_call(DosRegisters *registers)
{
    intcall(0x21, registers, registers);
    if (registers->flags & DOS_CARRY) {
        unsigned code = registers->ax;
        // A call that the critical-error handler failed says only that;
        // the error it met (write-protected, not ready) DOS keeps for 59h.
        if (code == 0x53) {
            DosRegisters asked;
            dos_registers_clear(&asked);
            asked.ax = 0x5900;
            intcall(0x21, &asked, &asked);
            code = asked.ax;
        }
        errno = dos_errno(code);
        return -1;
    }
    return registers->ax;
}

// A call on a path in DS:DX. Returns as dos_call.
static int path_call(uint16_t ax, const char *path, uint16_t cx)
{
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = ax;
    registers.cx = cx;
    registers.dx = (uint16_t)(uintptr_t)path;
    return dos_call(&registers);
}

// A call on a handle in BX. Returns as dos_call.
static int handle_call(uint16_t ax, int handle, uint16_t cx, uint16_t dx)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = ax;
    registers.bx = (uint16_t)handle;
    registers.cx = cx;
    registers.dx = dx;
    return dos_call(&registers);
}

// The path with DOS's separators, cut at DOS's length. Returns 0, or -1
// with ENAMETOOLONG.
static int path_convert(const char *path, char *out)
{
    size_t length = strlen(path);
    if (length >= DOS_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (size_t i = 0; i <= length; i++)
        out[i] = path[i] == '/' ? '\\' : path[i];
    return 0;
}

// The 8.3 name of a temporary: its file's name with the extension "~" and
// the first two letters of the file's own.
static const char *name_for_dos(const char *name, char *out)
{
    size_t prefix = strlen(PACKAGE_TEMPORARY_PREFIX);
    if (strncmp(name, PACKAGE_TEMPORARY_PREFIX, prefix))
        return name;
    name += prefix;
    size_t base = strcspn(name, ".");
    if (base > 8)
        base = 8;
    memcpy(out, name, base);
    out[base] = '.';
    out[base + 1] = '~';
    const char *extension = strchr(name, '.');
    size_t kept = extension ? strnlen(extension + 1, 2) : 0;
    memcpy(out + base + 2, extension ? extension + 1 : "", kept);
    out[base + 2 + kept] = 0;
    return out;
}

// The path of name in dir. Returns 0, or -1 with errno.
static int entry_path(int dir, const char *name, char *out)
{
    if (dir < 0 || dir >= DIRECTORIES_MAX || !directory_used[dir]) {
        errno = EBADF;
        return -1;
    }
    char short_name[16];
    name = name_for_dos(name, short_name);
    size_t length = strlen(directories[dir]);
    if (length + strlen(name) + 2 > DOS_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, directories[dir], length);
    if (length)
        out[length++] = '\\';
    return path_convert(name, out + length);
}

int file_open(const char *path, unsigned access, unsigned permission)
{
    (void)permission;
    char dos_path[DOS_PATH_SIZE];
    if (path_convert(path, dos_path) != 0)
        return -1;
    unsigned mode = (access & FILE_ACCESS_WRITE) ? ((access & FILE_ACCESS_READ) ? 2 : 1) : 0;
    if ((access & FILE_ACCESS_CREATE) && (access & FILE_ACCESS_EXCLUSIVE))
        return path_call(0x5B00, dos_path, 0);
    if ((access & FILE_ACCESS_CREATE) && (access & FILE_ACCESS_TRUNCATE))
        return path_call(0x3C00, dos_path, 0);
    int handle = path_call(0x3D00 | mode, dos_path, 0);
    if (handle < 0 && errno == ENOENT && (access & FILE_ACCESS_CREATE))
        handle = path_call(0x3C00, dos_path, 0);
    return handle;
}

// One read or write of at most 0xFE00 bytes at a time, until the count is
// done or the system gives fewer. Returns the bytes moved, or -1 when the
// first call failed or any call failed in a read.
static FileOffset handle_transfer(uint16_t ax, int handle, void *buffer, FileOffset count)
{
    FileOffset done = 0;
    while (done < count) {
        FileOffset part = count - done < 0xFE00 ? count - done : 0xFE00;
        int got = handle_call(ax, handle, (uint16_t)part, (uint16_t)(uintptr_t)((char *)buffer + done));
        if (got < 0)
            return done && ax == 0x4000 ? done : -1;
        done += (uint16_t)got;
        if ((uint16_t)got < part) {
            if (ax == 0x4000)
                errno = ENOSPC;
            break;
        }
    }
    return done;
}

FileOffset file_read(int handle, void *buffer, FileOffset count)
{
    return count <= 0 ? 0 : handle_transfer(0x3F00, handle, buffer, count);
}

FileOffset file_write(int handle, const void *buffer, FileOffset count)
{
    return count <= 0 ? 0 : handle_transfer(0x4000, handle, (void *)buffer, count);
}

// DX:AX as an offset. Returns it, or -1 with EFBIG when it passes
// FILE_OFFSET_MAX: a file of 2 GiB or more is refused, never cut short.
static FileOffset offset_from(const DosRegisters *registers)
{
    uint32_t offset = (uint32_t)registers->dx << 16 | registers->ax;
    if (offset > (uint32_t)FILE_OFFSET_MAX) {
        errno = EFBIG;
        return -1;
    }
    return (FileOffset)offset;
}

FileOffset file_seek(int handle, FileOffset offset, int origin)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = (uint16_t)(0x4200 | origin);
    registers.bx = (uint16_t)handle;
    registers.cx = (uint16_t)((uint32_t)offset >> 16);
    registers.dx = (uint16_t)offset;
    if (dos_call(&registers) < 0)
        return -1;
    return offset_from(&registers);
}

// The position, or -1.
static FileOffset file_position(int handle)
{
    return file_seek(handle, 0, FILE_SEEK_CURRENT);
}

FileOffset file_length(int handle)
{
    FileOffset here = file_position(handle);
    if (here < 0)
        return -1;
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = 0x4202;
    registers.bx = (uint16_t)handle;
    if (dos_call(&registers) < 0)
        return -1;
    FileOffset length = offset_from(&registers);
    int saved = errno;
    if (file_seek(handle, here, FILE_SEEK_START) < 0)
        return -1;
    errno = saved;
    return length;
}

// A transfer at an offset, the position put back after it.
static FileOffset transfer_at(uint16_t ax, int handle, void *buffer, FileOffset count, FileOffset offset)
{
    FileOffset here = file_position(handle);
    if (here < 0 || file_seek(handle, offset, FILE_SEEK_START) < 0)
        return -1;
    FileOffset done = count <= 0 ? 0 : handle_transfer(ax, handle, buffer, count);
    int saved = errno;
    file_seek(handle, here, FILE_SEEK_START);
    errno = saved;
    return done;
}

FileOffset file_read_at(int handle, void *buffer, FileOffset count, FileOffset offset)
{
    return transfer_at(0x3F00, handle, buffer, count, offset);
}

FileOffset file_write_at(int handle, const void *buffer, FileOffset count, FileOffset offset)
{
    return transfer_at(0x4000, handle, (void *)buffer, count, offset);
}

int file_advise_sequential(int)
{
    return 0;
}

int file_advise_soon(int, FileOffset, FileOffset)
{
    return 0;
}

int file_close(int handle)
{
    return handle_call(0x3E00, handle, 0, 0) < 0 ? -1 : 0;
}

int file_set_stamp(int handle, unsigned date, unsigned time)
{
    return handle_call(0x5701, handle, (uint16_t)time, (uint16_t)date) < 0 ? errno : 0;
}

void stamp_zone_load(void)
{
}

int file_get_attributes(const char *path)
{
    char dos_path[DOS_PATH_SIZE];
    if (path_convert(path, dos_path) != 0)
        return -1;
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = 0x4300;
    registers.dx = (uint16_t)(uintptr_t)dos_path;
    return dos_call(&registers) < 0 ? -1 : registers.cx;
}

int file_set_attributes(const char *path, int bits)
{
    char dos_path[DOS_PATH_SIZE];
    if (path_convert(path, dos_path) != 0)
        return -1;
    return path_call(0x4301, dos_path, (uint16_t)(bits & 0x27)) < 0 ? -1 : 0;
}

int file_delete(const char *path)
{
    char dos_path[DOS_PATH_SIZE];
    return path_convert(path, dos_path) != 0 || path_call(0x4100, dos_path, 0) < 0 ? -1 : 0;
}

void file_size_limit_ignore(void)
{
}

int dir_open(const char *path)
{
    int dir = 0;
    while (dir < DIRECTORIES_MAX && directory_used[dir])
        dir++;
    if (dir == DIRECTORIES_MAX) {
        errno = EMFILE;
        return -1;
    }
    if (!strcmp(path, "."))
        path = "";
    if (path_convert(path, directories[dir]) != 0)
        return -1;
    if (*path) {
        int bits = file_get_attributes(directories[dir]);
        if (bits < 0)
            return -1;
        if (!(bits & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = ENOTDIR;
            return -1;
        }
    }
    directory_used[dir] = true;
    return dir;
}

int dir_close(int dir)
{
    if (dir < 0 || dir >= DIRECTORIES_MAX || !directory_used[dir]) {
        errno = EBADF;
        return -1;
    }
    directory_used[dir] = false;
    return 0;
}

int dir_check_current(void)
{
    return 0;
}

int dir_identity(int, uint64_t identity[2])
{
    identity[0] = identity[1] = 0;
    errno = EINVAL;
    return -1;
}

// The disk transfer area that a directory search fills in.
static unsigned char search_area[43];

// Starts (first) or goes on with a search for pattern, anything but a
// volume label. Returns 0 with the entry in search_area, or -1.
static int search_entry(const char *pattern, bool first)
{
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = 0x1A00;
    registers.dx = (uint16_t)(uintptr_t)search_area;
    dos_call(&registers);
    return path_call(first ? 0x4E00 : 0x4F00, pattern, 0x16) < 0 ? -1 : 0;
}

int entry_get_facts(int dir, const char *name, PathFacts *facts)
{
    char path[DOS_PATH_SIZE];
    memset(facts, 0, sizeof *facts);
    facts->length = -1;
    facts->linked_length = -1;
    if (entry_path(dir, name, path) != 0)
        return -1;
    if (strpbrk(name, "*?")) {
        errno = EINVAL;
        return -1;
    }
    if (search_entry(path, true) != 0)
        return errno == ENOENT ? 0 : -1;
    unsigned bits = search_area[21];
    facts->exists = true;
    facts->is_directory = bits & FILE_ATTRIBUTE_DIRECTORY;
    facts->is_regular = !facts->is_directory;
    facts->read_only = facts->is_regular && (bits & FILE_ATTRIBUTE_READ_ONLY);
    if (facts->is_regular) {
        // A file of 2 GiB or more counts as the longest that the offsets
        // hold: only whether it has content, and roughly its blocks, matter.
        uint32_t length = (uint32_t)search_area[26] | (uint32_t)search_area[27] << 8 |
                          (uint32_t)search_area[28] << 16 | (uint32_t)search_area[29] << 24;
        facts->length = length > (uint32_t)FILE_OFFSET_MAX ? FILE_OFFSET_MAX : (FileOffset)length;
    }
    facts->mode = bits;
    return 0;
}

int file_open_linked_at(int, const char *)
{
    errno = EINVAL;
    return -1;
}

int dir_create_at(int dir, const char *name)
{
    char path[DOS_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return -1;
    if (path_call(0x3900, path, 0) >= 0)
        return 0;
    // DOS says only "access denied" when the name is taken.
    int saved = errno;
    errno = file_get_attributes(path) >= 0 ? EEXIST : saved;
    return -1;
}

int file_create_at(int dir, const char *name)
{
    char path[DOS_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return -1;
    int handle = path_call(0x5B00, path, 0);
    int saved = errno;
    if (handle < 0)
        errno = file_get_attributes(path) >= 0 ? EEXIST : saved;
    return handle;
}

int file_create_unnamed(int)
{
    errno = EINVAL;
    return -1;
}

int file_link_at(int, int, const char *)
{
    errno = EINVAL;
    return -1;
}

// Removes a file whatever its read-only bit. Returns 0, or -1 with errno.
static int path_remove(const char *path)
{
    int bits = file_get_attributes(path);
    if (bits < 0)
        return -1;
    if (bits & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return -1;
    }
    if (bits & FILE_ATTRIBUTE_READ_ONLY)
        path_call(0x4301, path, (uint16_t)(bits & ~FILE_ATTRIBUTE_READ_ONLY & 0x27));
    return path_call(0x4100, path, 0) < 0 ? -1 : 0;
}

int file_rename_at(int dir, const char *from, const char *to, bool replace)
{
    char from_path[DOS_PATH_SIZE], to_path[DOS_PATH_SIZE];
    if (entry_path(dir, from, from_path) != 0 || entry_path(dir, to, to_path) != 0)
        return -1;
    // DOS renames over nothing: the old file goes first. A run cut between
    // the two leaves the new content under its temporary name, which the
    // marker's next run lays down again.
    if (file_get_attributes(to_path) >= 0) {
        if (!replace) {
            errno = EEXIST;
            return -1;
        }
        if (path_remove(to_path) != 0)
            return -1;
    }
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = 0x5600;
    registers.dx = (uint16_t)(uintptr_t)from_path;
    registers.di = (uint16_t)(uintptr_t)to_path;
    return dos_call(&registers) < 0 ? -1 : 0;
}

int file_delete_at(int dir, const char *name)
{
    char path[DOS_PATH_SIZE];
    return entry_path(dir, name, path) != 0 ? -1 : path_remove(path);
}

int file_take_over(int, const PathFacts *)
{
    return 0;
}

int file_stamp_at(int dir, const char *name, unsigned date, unsigned time)
{
    char path[DOS_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return errno;
    int handle = path_call(0x3D00, path, 0);
    if (handle < 0)
        return errno;
    int failed = file_set_stamp(handle, date, time);
    file_close(handle);
    return failed;
}

int dir_find_prefixed(int dir, const char *prefix, bool remove)
{
    // The temporaries' 8.3 names all have an extension beginning with '~';
    // another prefix is a base name's first eight characters.
    char name[16], pattern[DOS_PATH_SIZE], found[DOS_PATH_SIZE];
    if (!strcmp(prefix, PACKAGE_TEMPORARY_PREFIX)) {
        text_copy(name, sizeof name, "*.~*");
    } else {
        text_copy(name, 9, prefix);
        text_append(name, sizeof name, "*.*");
    }
    if (entry_path(dir, name, pattern) != 0)
        return -1;
    int count = 0;
    for (bool first = true; search_entry(pattern, first) == 0; first = false) {
        count++;
        if (remove && !(search_area[21] & FILE_ATTRIBUTE_DIRECTORY) &&
            entry_path(dir, (const char *)search_area + 30, found) == 0)
            path_remove(found);
    }
    if (errno != ENOENT && count == 0)
        return -1;
    return count;
}

int file_lock_at(int dir, const char *name)
{
    char path[DOS_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return -1;
    // Deny-all sharing: with SHARE loaded, a second open fails while the
    // run holds it; without SHARE DOS runs one program at a time.
    int handle = path_call(0x3D12, path, 0);
    if (handle < 0 && errno == ENOENT)
        handle = path_call(0x3C00, path, 0);
    return handle;
}

int file_unlock_at(int dir, const char *name, int handle)
{
    file_close(handle);
    return file_delete_at(dir, name);
}

int dir_free_space(const char *path, DiskSpace *space)
{
    // Unknown unless DOS answers; a sector is the least a file takes.
    space->bytes = space->inodes = -1;
    space->block_size = 512;
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = 0x3600;
    if (path[0] && path[1] == ':')
        registers.dx = (uint16_t)((path[0] | 0x20) - 'a' + 1);
    intcall(0x21, &registers, &registers);
    if (registers.ax == 0xFFFF) {
        errno = EINVAL;
        return -1;
    }
    space->block_size = (FileOffset)((uint32_t)registers.ax * registers.cx);
    space->bytes = (int64_t)space->block_size * registers.bx;
    space->inodes = -1;
    return 0;
}
