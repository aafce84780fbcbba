// The ground under the Win32 platform files: the handle table, wide paths,
// and errno from the system's error codes, with the C library's texts for
// them, so that every failure line reads as it does on POSIX.
#include "platform/win32/win32.h"

#include "platform/cp437.h"
#include "platform/platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Hands out small integers in place of system handles and readies paths for the wide Win32 calls.
// A directory's slot also keeps its wide path, from which entry_path builds the path of something
// inside it: it looks up the slot, appends the widened name, then passes the result to
// path_lengthen. Failures come back as -1 or a null pointer, mostly with errno set. The slot table
// is shared state without a lock, so its users must not run at the same time.
static HandleSlot slots[HANDLE_SLOTS];

// Takes the lowest free slot, so numbers are reused after handle_remove. A non-null path marks a
// directory and must come from malloc, because the slot keeps the pointer and handle_remove frees
// it. When the table is full nothing is stored, and both handle and path stay with the caller.
int handle_add(HANDLE handle, wchar_t *directory_path)
{
    for (int i = 0; i < HANDLE_SLOTS; i++) {
        if (slots[i].used)
            continue;
        slots[i].used = true;
        slots[i].directory = directory_path != 0;
        slots[i].handle = handle;
        slots[i].position = 0;
        slots[i].path = directory_path;
        return i;
    }
    errno = EMFILE;
    return -1;
}

// The kind must match as well as the number: a file's number asked for as a directory gives EBADF,
// just like a free slot. The result points into the table itself, so it must not be used after
// handle_remove, when the slot may go to another handle.
HandleSlot *handle_slot(int number, bool directory)
{
    if (number < 0 || number >= HANDLE_SLOTS || !slots[number].used || slots[number].directory != directory) {
        errno = EBADF;
        return 0;
    }
    return &slots[number];
}

// Frees the path but does not close the system handle, which is the caller's to do. Clearing the
// path makes a second removal of the same number harmless as long as the slot has not been taken
// again.
void handle_remove(int number)
{
    if (number < 0 || number >= HANDLE_SLOTS)
        return;
    free(slots[number].path);
    slots[number].used = false;
    slots[number].path = 0;
    slots[number].handle = INVALID_HANDLE_VALUE;
}

// System error codes and the errno that a POSIX system gives in their place.
static const struct {
    unsigned short code;
    unsigned char number;
} error_map[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},      {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE}, {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_INVALID_HANDLE, EBADF},       {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},         {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_CURRENT_DIRECTORY, EBUSY},    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_WRITE_PROTECT, EROFS},        {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},       {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_BAD_NETPATH, ENOENT},         {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_FILE_EXISTS, EEXIST},         {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_CANNOT_MAKE, EACCES},         {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_INVALID_NAME, EINVAL},        {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_BROKEN_PIPE, EPIPE},          {ERROR_NO_DATA, EPIPE},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG}, {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},    {ERROR_BUSY, EBUSY},
    {ERROR_BAD_EXE_FORMAT, ENOEXEC},     {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_FILE_TOO_LARGE, EFBIG},       {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP}, {ERROR_NOT_SUPPORTED, EINVAL},
    {ERROR_NOT_READY, EIO},              {ERROR_CRC, EIO},
    {ERROR_READ_FAULT, EIO},             {ERROR_WRITE_FAULT, EIO},
};

// A code without an entry in the table becomes EIO. The constant -1 lets a caller set errno and
// return in one statement.
int fail_with_system_error(DWORD code)
{
    int number = EIO;
    for (const auto &entry : error_map)
        if (entry.code == code)
            number = entry.number;
    errno = number;
    return -1;
}

// Must come straight after the failed call, since another system call in between can replace the
// thread's last error.
int fail_with_last_error(void)
{
    return fail_with_system_error(GetLastError());
}

// The texts of the C library that the POSIX stub is linked with, in place
// of the system C library's own, which words several of them otherwise.
static const struct {
    unsigned char number;
    const char *text;
} error_texts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EIO, "I/O error"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EBADF, "Bad file descriptor"},
    {ENOMEM, "Out of memory"},
    {EACCES, "Permission denied"},
    {EBUSY, "Resource busy"},
    {ETXTBSY, "Text file busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Cross-device link"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {EMFILE, "No file descriptors available"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {EROFS, "Read-only file system"},
    {EPIPE, "Broken pipe"},
    {ENAMETOOLONG, "Filename too long"},
    {ENOTEMPTY, "Directory not empty"},
    {ELOOP, "Symbolic link loop"},
};

// The cast only satisfies the standard signature: the texts are constants and must not be written
// to.
extern "C" char *strerror(int number)
{
    for (const auto &entry : error_texts)
        if (entry.number == number)
            return (char *)entry.text;
    return (char *)"No error information";
}

wchar_t glyph_wide(unsigned char byte)
{
    // Every glyph of code page 437 is one UTF-8 character of the Basic
    // Multilingual Plane.
    unsigned point = ' ';
    utf8_decode((const unsigned char *)cp437_glyph(byte), &point);
    return (wchar_t)point;
}

int path_widen(const char *path, wchar_t *out, int size)
{
    int length = 0;
    for (const unsigned char *at = (const unsigned char *)path; *at;) {
        unsigned point;
        int used = utf8_decode(at, &point);
        // A byte that does not decode as UTF-8 is taken as a code page 437 glyph, and stepping
        // over that one byte keeps the loop moving.
        if (used == 0) {
            point = glyph_wide(*at);
            used = 1;
        }
        at += used;
        if (point == '/')
            point = '\\';
        int units = point >= 0x10000 ? 2 : 1;
        // The comparison keeps one unit free for the terminator: with a size of 4, three units fit
        // and a fourth fails.
        if (length + units >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (units == 2) {
            // Beyond the 16-bit range a character takes a surrogate pair: 0x1F600 less 0x10000 is
            // 0xF600, whose upper bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
            out[length++] = (wchar_t)(0xD800 + ((point - 0x10000) >> 10));
            out[length++] = (wchar_t)(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out[length++] = (wchar_t)point;
        }
    }
    out[length] = 0;
    return length;
}

// Unlike path_widen, this reads no UTF-8: each byte becomes exactly one unit, with high bytes as
// code page 437 glyphs. With name set, control bytes become glyphs too and a slash becomes a
// backslash; without it they pass unchanged.
int name_widen(const char *text, bool name, wchar_t *out, int size)
{
    int length = 0;
    for (const unsigned char *at = (const unsigned char *)text; *at; at++) {
        if (length + 1 >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        bool glyph = *at >= 0x80 || (name && (*at < 0x20 || *at == 0x7F));
        out[length++] = glyph ? glyph_wide(*at) : name && *at == '/' ? L'\\' : (wchar_t)*at;
    }
    out[length] = 0;
    return length;
}

// Returns 0 on success, not the length, and leaves errno alone when the buffer is too small. A
// surrogate without its partner is encoded by itself in three bytes.
int path_narrow(const wchar_t *path, char *out, int size)
{
    int length = 0;
    for (const wchar_t *at = path; *at; at++) {
        unsigned point = *at;
        if (point >= 0xD800 && point < 0xDC00 && at[1] >= 0xDC00 && at[1] < 0xE000) {
            point = 0x10000 + ((point - 0xD800) << 10) + (at[1] - 0xDC00);
            at++;
        }
        unsigned char bytes[4];
        int count;
        if (point < 0x80) {
            bytes[0] = (unsigned char)point;
            count = 1;
        } else if (point < 0x800) {
            bytes[0] = (unsigned char)(0xC0 | point >> 6);
            count = 2;
        } else if (point < 0x10000) {
            bytes[0] = (unsigned char)(0xE0 | point >> 12);
            count = 3;
        } else {
            bytes[0] = (unsigned char)(0xF0 | point >> 18);
            count = 4;
        }
        // Each further byte carries six bits, highest first: 0xE9 gives 0xC3 above and 0xA9 here.
        for (int i = 1; i < count; i++)
            bytes[i] = (unsigned char)(0x80 | ((point >> (6 * (count - 1 - i))) & 0x3F));
        if (length + count >= size)
            return -1;
        memcpy(out + length, bytes, (size_t)count);
        length += count;
    }
    out[length] = '\0';
    return 0;
}

bool attributes_set(const wchar_t *path, DWORD attributes)
{
    return SetFileAttributesW(path, attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
}

// Works in place, so the buffer must hold WIDE_PATH_SIZE units. With MAX_PATH at 260, a path of
// 247 units stays as it is and one of 248 gets the prefix. Relative paths are left alone, as the
// prefix is valid only before a full path.
int path_lengthen(wchar_t *path)
{
    size_t length = wcslen(path);
    bool prefixed = wcsncmp(path, L"\\\\?\\", 4) == 0;
    bool share = !prefixed && path[0] == L'\\' && path[1] == L'\\';
    bool drive = !prefixed && path[0] && path[1] == L':' && path[2] == L'\\';
    // A directory's path leaves room for a short name, 12 characters.
    if (!prefixed && (length < MAX_PATH - 12 || (!share && !drive)))
        return 0;
    // The plain form drops a last level's trailing dots and blanks; the
    // long one would keep them.
    while (length > 1 && (path[length - 1] == L'.' || path[length - 1] == L' ') && path[length - 2] != L'\\')
        path[--length] = 0;
    if (prefixed)
        return 0;
    const wchar_t *prefix = share ? L"\\\\?\\UNC" : L"\\\\?\\";
    // A share gives up one of its two leading backslashes, since the prefix ends in UNC without
    // one: \\server\share becomes \\?\UNC\server\share.
    size_t skip = share ? 1 : 0, more = wcslen(prefix);
    if (length - skip + more >= WIDE_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The path moves first, terminator included, to make room for the prefix; the ranges overlap,
    // which memcpy does not allow.
    memmove(path + more, path + skip, (length - skip + 1) * sizeof *path);
    memcpy(path, prefix, more * sizeof *path);
    return 0;
}

int entry_path(int dir, const char *name, wchar_t *out)
{
    HandleSlot *slot = handle_slot(dir, true);
    if (!slot)
        return -1;
    // A colon would name a drive or a file's stream, and the other two are wildcards in searches.
    if (strpbrk(name, ":*?")) {
        errno = EINVAL;
        return -1;
    }
    int length = (int)wcslen(slot->path);
    if (length + 2 >= WIDE_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, slot->path, (size_t)length * sizeof *out);
    out[length++] = L'\\';
    // Slashes must be turned into backslashes before path_lengthen adds its prefix, because the
    // system no longer translates them behind it.
    if (name_widen(name, true, out + length, WIDE_PATH_SIZE - length) < 0)
        return -1;
    return path_lengthen(out);
}

// The C runtime's start hands this hook to the math library, for its
// errors; the one that the runtime brings prints them, some 600 bytes of
// code and text. The stub calls no math function; 0 leaves an error to the
// library's own handling.
extern "C" int _matherr(struct _exception *)
{
    return 0;
}
