// File services over the Win32 API: DOS-style handles, real read-only and
// hidden attributes, and DOS stamps converted by the system's own rules for
// the local time zone. Every transfer is made at an explicit offset from the
// position that the handle table keeps, because a read at an offset moves
// the system's position.
#include "platform/platform.h"

#include "platform/win32/win32.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// The attribute bits that the installer reads and sets.
enum { DOS_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE };

// Longest transfer handed to one system call.
enum { TRANSFER_MAX = 1 << 30 };

// Writers let others read and rename or delete the file, so that a file
// can be renamed into place while it is still open.
enum { WRITER_SHARING = FILE_SHARE_READ | FILE_SHARE_DELETE,
       READER_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE };

// Widens a relative or full path of the installer's. Returns 0, or -1.
static int path_of(const char *path, wchar_t *wide)
{
    return path_widen(path, wide, WIDE_PATH_SIZE) < 0 ? -1 : 0;
}

int file_open(const char *path, unsigned access, unsigned permission)
{
    wchar_t wide[WIDE_PATH_SIZE];
    if (path_of(path, wide) != 0)
        return -1;
    bool writes = access & FILE_ACCESS_WRITE;
    DWORD wanted = (access & FILE_ACCESS_READ || !writes ? GENERIC_READ : 0) | (writes ? GENERIC_WRITE : 0);
    DWORD disposition = OPEN_EXISTING;
    if (access & FILE_ACCESS_CREATE)
        disposition = access & FILE_ACCESS_EXCLUSIVE ? CREATE_NEW : OPEN_ALWAYS;
    DWORD attributes = permission & 0x0080 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    DWORD sharing = writes && !(access & FILE_ACCESS_APPEND) ? WRITER_SHARING : READER_SHARING;
    HANDLE handle = CreateFileW(wide, wanted, sharing, 0, disposition, attributes, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        DWORD found = GetFileAttributesW(wide);
        // DOS never hands out a directory as a file.
        if (code == ERROR_ACCESS_DENIED && found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = EISDIR;
            return -1;
        }
        return fail_with_system_error(code);
    }
    // Truncated by hand: CREATE_ALWAYS and TRUNCATE_EXISTING refuse a hidden
    // file.
    if ((access & FILE_ACCESS_TRUNCATE) && writes && !SetEndOfFile(handle)) {
        DWORD code = GetLastError();
        CloseHandle(handle);
        return fail_with_system_error(code);
    }
    int number = handle_add(handle, 0);
    if (number < 0)
        CloseHandle(handle);
    return number;
}

// One read or write of at most TRANSFER_MAX bytes at the offset. Returns the
// bytes moved, 0 at the end of the file, or -1 with errno.
static int64_t transfer_once(HANDLE handle, void *buffer, int64_t count, int64_t offset, bool write)
{
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)offset;
    at.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
    DWORD wanted = count > TRANSFER_MAX ? (DWORD)TRANSFER_MAX : (DWORD)count, done = 0;
    BOOL ok = write ? WriteFile(handle, buffer, wanted, &done, &at) : ReadFile(handle, buffer, wanted, &done, &at);
    if (ok)
        return done;
    DWORD code = GetLastError();
    if (!write && code == ERROR_HANDLE_EOF)
        return 0;
    return fail_with_system_error(code);
}

// Reads until count bytes, the end of the file or an error. An error is an
// error even after some bytes came: taken for a short count, it would look
// like the end of the file.
static int64_t read_loop(HANDLE handle, void *buffer, int64_t count, int64_t offset)
{
    int64_t done = 0;
    while (done < count) {
        int64_t got = transfer_once(handle, (char *)buffer + done, count - done, offset + done, false);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Writes until count bytes or an error; fewer when the disk is full.
static int64_t write_loop(HANDLE handle, const void *buffer, int64_t count, int64_t offset)
{
    int64_t done = 0;
    while (done < count) {
        // An offset of -1 is the end of the file, each time.
        int64_t put = transfer_once(handle, (char *)buffer + done, count - done, offset < 0 ? offset : offset + done,
                                    true);
        if (put < 0)
            return done > 0 ? done : -1;
        if (put == 0) {
            errno = ENOSPC;
            break;
        }
        done += put;
    }
    return done;
}

int64_t file_read_at(int handle, void *buffer, int64_t count, int64_t offset)
{
    HandleSlot *slot = handle_slot(handle, false);
    if (!slot || offset < 0)
        return -1;
    return count <= 0 ? 0 : read_loop(slot->handle, buffer, count, offset);
}

int stream_write(int stream, const char *text, size_t length)
{
    // Through the C library, which the console services share.
    FILE *out = stream == STREAM_ERROR ? stderr : stdout;
    size_t put = fwrite(text, 1, length, out);
    return fflush(out) == 0 && put == length ? 0 : -1;
}

int64_t file_write(int handle, const void *buffer, int64_t count)
{
    HandleSlot *slot = handle_slot(handle, false);
    if (!slot)
        return -1;
    if (count <= 0)
        return 0;
    int64_t put = write_loop(slot->handle, buffer, count, slot->position);
    // A position of -1 stands for the end, wherever it is when written.
    if (put > 0 && slot->position >= 0)
        slot->position += put;
    return put;
}

int64_t file_write_at(int handle, const void *buffer, int64_t count, int64_t offset)
{
    HandleSlot *slot = handle_slot(handle, false);
    if (!slot || offset < 0)
        return -1;
    return count <= 0 ? 0 : write_loop(slot->handle, buffer, count, offset);
}

int file_advise_sequential(int handle)
{
    return handle_slot(handle, false) ? 0 : -1;
}

int file_advise_soon(int handle, int64_t offset, int64_t length)
{
    (void)offset;
    (void)length;
    return handle_slot(handle, false) ? 0 : -1;
}

int64_t file_length(int handle)
{
    HandleSlot *slot = handle_slot(handle, false);
    LARGE_INTEGER size;
    if (!slot)
        return -1;
    if (!GetFileSizeEx(slot->handle, &size))
        return fail_with_last_error();
    return size.QuadPart;
}

int file_close(int handle)
{
    HandleSlot *slot = handle_slot(handle, false);
    if (!slot)
        return -1;
    BOOL closed = CloseHandle(slot->handle);
    DWORD code = GetLastError();
    handle_remove(handle);
    return closed ? 0 : fail_with_system_error(code);
}

// The DOS date and time, local time, as a system time. The fields are
// clamped first, since the system refuses a field out of range. The zone's
// own rules decide the offset for that date: the current offset would be
// an hour off for a summer date stamped in winter.
static int stamp_file_time(unsigned date, unsigned time, FILETIME *stamp)
{
    StampFields fields;
    stamp_fields(date, time, &fields);
    FILETIME local_file_time;
    SYSTEMTIME local, universal;
    if (!DosDateTimeToFileTime((WORD)((date & 0xFE00) | fields.month << 5 | fields.day),
                               (WORD)(fields.hour << 11 | fields.minute << 5 | fields.second / 2), &local_file_time) ||
        !FileTimeToSystemTime(&local_file_time, &local) || !TzSpecificLocalTimeToSystemTime(0, &local, &universal) ||
        !SystemTimeToFileTime(&universal, stamp))
        return EINVAL;
    return 0;
}

// Gives the open file the stamp as its access and modification times.
// Returns 0, or the errno.
static int stamp_handle(HANDLE handle, unsigned date, unsigned time)
{
    FILETIME stamp;
    int failed = stamp_file_time(date, time, &stamp);
    if (failed)
        return failed;
    if (!SetFileTime(handle, 0, &stamp, &stamp)) {
        fail_with_last_error();
        return errno;
    }
    return 0;
}

// The system converts local time itself, from what it holds already.
void stamp_zone_load(void)
{
}

int file_set_stamp(int handle, unsigned date, unsigned time)
{
    HandleSlot *slot = handle_slot(handle, false);
    return slot ? stamp_handle(slot->handle, date, time) : EBADF;
}

int file_stamp_at(int dir, const char *name, unsigned date, unsigned time)
{
    wchar_t path[WIDE_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return errno;
    // Attributes only, and a link is stamped itself. A read-only file takes
    // its stamp on Windows, as on POSIX; wine refuses it, so there the
    // attribute goes for the moment and comes back.
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE handle = CreateFileW(path, FILE_WRITE_ATTRIBUTES, READER_SHARING, 0, OPEN_EXISTING, flags, 0);
    DWORD code = GetLastError(), found = GetFileAttributesW(path);
    bool cleared = handle == INVALID_HANDLE_VALUE && code == ERROR_ACCESS_DENIED &&
                   found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_READONLY) &&
                   attributes_set(path, found & ~FILE_ATTRIBUTE_READONLY);
    if (cleared)
        handle = CreateFileW(path, FILE_WRITE_ATTRIBUTES, READER_SHARING, 0, OPEN_EXISTING, flags, 0);
    int result;
    if (handle == INVALID_HANDLE_VALUE) {
        fail_with_system_error(cleared ? GetLastError() : code);
        result = errno;
    } else {
        result = stamp_handle(handle, date, time);
        CloseHandle(handle);
    }
    if (cleared)
        attributes_set(path, found);
    return result;
}

// The attributes at path, whose wide form goes to wide. Returns them, or
// INVALID_FILE_ATTRIBUTES with errno set.
static DWORD attributes_at(const char *path, wchar_t *wide)
{
    if (path_of(path, wide) != 0)
        return INVALID_FILE_ATTRIBUTES;
    DWORD found = GetFileAttributesW(wide);
    if (found == INVALID_FILE_ATTRIBUTES)
        fail_with_last_error();
    return found;
}

int file_get_attributes(const char *path)
{
    wchar_t wide[WIDE_PATH_SIZE];
    DWORD found = attributes_at(path, wide);
    return found == INVALID_FILE_ATTRIBUTES ? -1 : (int)(found & DOS_ATTRIBUTES);
}

int file_set_attributes(const char *path, int bits)
{
    wchar_t wide[WIDE_PATH_SIZE];
    DWORD found = attributes_at(path, wide);
    if (found == INVALID_FILE_ATTRIBUTES)
        return -1;
    if (found & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EINVAL;
        return -1;
    }
    // Read-only and hidden are the installer's to change; the rest stays.
    DWORD changed = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    DWORD wanted = (found & ~changed) | ((DWORD)bits & changed);
    if (wanted == found)
        return 0;
    // Read-only last: wine cannot give a read-only file other attributes.
    DWORD others = wanted & ~FILE_ATTRIBUTE_READONLY;
    if ((wanted & FILE_ATTRIBUTE_READONLY) && others != (found & ~FILE_ATTRIBUTE_READONLY) &&
        !attributes_set(wide, others))
        return fail_with_last_error();
    return attributes_set(wide, wanted) ? 0 : fail_with_last_error();
}

int file_delete(const char *path)
{
    wchar_t wide[WIDE_PATH_SIZE];
    DWORD found = attributes_at(path, wide);
    if (found == INVALID_FILE_ATTRIBUTES)
        return -1;
    if (found & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return -1;
    }
    if (found & FILE_ATTRIBUTE_READONLY) {
        errno = EACCES;
        return -1;
    }
    if (DeleteFileW(wide))
        return 0;
    DWORD code = GetLastError();
    // The running program's own file cannot go while it runs.
    if (code == ERROR_ACCESS_DENIED && program_file_is(wide))
        return program_file_remove_after_exit();
    return fail_with_system_error(code);
}

// A size limit is a POSIX matter: nothing to ignore here.
void file_size_limit_ignore(void)
{
}

int dir_free_space(const char *path, DiskSpace *space)
{
    space->bytes = space->inodes = -1;
    space->block_size = 4096;
    wchar_t wide[WIDE_PATH_SIZE], volume[WIDE_PATH_SIZE];
    ULARGE_INTEGER available, total, free_bytes;
    if (path_of(path, wide) != 0 || !GetDiskFreeSpaceExW(wide, &available, &total, &free_bytes))
        return -1;
    space->bytes = (int64_t)available.QuadPart;
    // A file takes whole clusters; the filesystem does not count its files.
    DWORD sectors_per_cluster, sector_size, free_clusters, clusters;
    if (GetVolumePathNameW(wide, volume, WIDE_PATH_SIZE) &&
        GetDiskFreeSpaceW(volume, &sectors_per_cluster, &sector_size, &free_clusters, &clusters) &&
        sectors_per_cluster * sector_size > 0)
        space->block_size = (int64_t)sectors_per_cluster * sector_size;
    return 0;
}

int file_lock_at(int dir, const char *name)
{
    wchar_t path[WIDE_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return -1;
    // Shared with nobody, and gone with the handle, a killed process's too.
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, 0, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION) {
            errno = EWOULDBLOCK;
            return -1;
        }
        return fail_with_system_error(code);
    }
    int number = handle_add(handle, 0);
    if (number < 0)
        CloseHandle(handle);
    return number;
}

int file_unlock_at(int dir, const char *name, int handle)
{
    (void)dir;
    (void)name;
    return file_close(handle);
}
