// Directory handles and the entries in them, over the Win32 API. A
// directory handle holds the directory's full path, and every entry is
// reached by that path and its own name, never through a link at the entry
// itself. A link (a junction or a symbolic link) on the way to a directory
// is followed: without the security API, which the stub does without, the
// system does not say who made it.
#include "platform/platform.h"

#include "platform/win32/win32.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

int dir_open(const char *path)
{
    wchar_t relative[WIDE_PATH_SIZE], full[WIDE_PATH_SIZE];
    if (strpbrk(path, ":*?")) {
        errno = EINVAL;
        return -1;
    }
    if (name_widen(path, true, relative, WIDE_PATH_SIZE) < 0)
        return -1;
    DWORD length = GetFullPathNameW(relative, WIDE_PATH_SIZE, full, 0);
    if (length == 0)
        return fail_with_last_error();
    if (length >= WIDE_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (path_lengthen(full) != 0)
        return -1;
    length = (DWORD)wcslen(full);
    DWORD found = GetFileAttributesW(full);
    if (found == INVALID_FILE_ATTRIBUTES)
        return fail_with_last_error();
    if (!(found & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    // A root comes with its '\'; entries add their own.
    if (full[length - 1] == L'\\')
        full[--length] = 0;
    wchar_t *kept = (wchar_t *)malloc((length + 1) * sizeof *kept);
    if (!kept) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(kept, full, (length + 1) * sizeof *kept);
    int number = handle_add(INVALID_HANDLE_VALUE, kept);
    if (number < 0)
        free(kept);
    return number;
}

int dir_check_current(void)
{
    wchar_t current[WIDE_PATH_SIZE], windows[WIDE_PATH_SIZE];
    DWORD length = GetCurrentDirectoryW(WIDE_PATH_SIZE, current);
    DWORD folder = GetSystemWindowsDirectoryW(windows, WIDE_PATH_SIZE);
    if (length == 0 || length >= WIDE_PATH_SIZE || folder == 0 || folder >= WIDE_PATH_SIZE)
        return 0;
    if (windows[folder - 1] == L'\\')
        folder--;
    // The folder itself, with or without its '\', or any below it.
    bool inside = length >= folder && (length == folder || current[folder] == L'\\') &&
                  CompareStringOrdinal(current, (int)folder, windows, (int)folder, TRUE) == CSTR_EQUAL;
    if (!inside)
        return 0;
    errno = EPERM;
    return -1;
}

int dir_close(int dir)
{
    if (!handle_slot(dir, true))
        return -1;
    handle_remove(dir);
    return 0;
}

int dir_identity(int dir, uint64_t identity[2])
{
    // One thread lays down files here, so nothing asks.
    (void)dir;
    (void)identity;
    errno = ENOSYS;
    return -1;
}

// Whether a reparse point stands for another path (a junction or a
// symbolic link), rather than for storage the system manages itself.
static bool reparse_is_link(const wchar_t *path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return IsReparseTagNameSurrogate(found.dwReserved0);
}

// Whether the link leads to a directory, as dir_open would follow it.
static bool link_leads_to_directory(const wchar_t *path)
{
    HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information;
    bool directory = GetFileInformationByHandle(handle, &information) &&
                     (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(handle);
    return directory;
}

int entry_get_facts(int dir, const char *name, PathFacts *facts)
{
    memset(facts, 0, sizeof *facts);
    facts->length = -1;
    wchar_t path[WIDE_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return errno == EINVAL ? 0 : -1;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME)
            return 0;
        return fail_with_system_error(code);
    }
    DWORD attributes = data.dwFileAttributes;
    facts->exists = true;
    // The attribute bits stand in for the permission bits.
    facts->mode = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
    facts->is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparse_is_link(path);
    if (facts->is_link) {
        facts->is_directory = link_leads_to_directory(path);
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        facts->is_directory = true;
    } else {
        facts->is_regular = true;
        facts->read_only = attributes & FILE_ATTRIBUTE_READONLY;
        facts->length = (int64_t)data.nFileSizeHigh << 32 | data.nFileSizeLow;
    }
    return 0;
}

// The run never asks: without the security API no link here may be
// trusted as the operator's, so each is replaced, never followed.
int file_open_linked_at(int dir, const char *name)
{
    (void)dir;
    (void)name;
    errno = ELOOP;
    return -1;
}

int dir_create_at(int dir, const char *name)
{
    wchar_t path[WIDE_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return -1;
    return CreateDirectoryW(path, 0) ? 0 : fail_with_last_error();
}

int file_create_at(int dir, const char *name)
{
    wchar_t path[WIDE_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return -1;
    // The link itself is what exists at the name: never created through.
    // Others may read it, and it may be renamed while open.
    HANDLE handle = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    int number = handle_add(handle, 0);
    if (number < 0)
        CloseHandle(handle);
    return number;
}

// Windows has no file without a name that could be linked into place later:
// every file is written under its temporary name and renamed.
int file_create_unnamed(int dir)
{
    (void)dir;
    errno = ENOSYS;
    return -1;
}

int file_link_at(int handle, int dir, const char *name)
{
    (void)handle;
    (void)dir;
    (void)name;
    errno = ENOSYS;
    return -1;
}

// A file that a rename replaces while a program runs from it goes aside,
// under the name renamed from (a temporary's) with this behind it and a
// digit: no name of at most 13 characters and its temporary can end so,
// and the next run removes it with the temporaries that it finds, once
// nothing runs from it.
static const wchar_t ASIDE_SUFFIX[] = L"~old-program-";
enum { ASIDE_NAMES = 9 };

// The path of the aside name with the digit. Returns 0, or -1 when it does
// not fit.
static int aside_path(const wchar_t *from_path, int digit, wchar_t *out)
{
    size_t length = wcslen(from_path), more = wcslen(ASIDE_SUFFIX);
    if (length + more + 2 > WIDE_PATH_SIZE)
        return -1;
    memcpy(out, from_path, length * sizeof *out);
    memcpy(out + length, ASIDE_SUFFIX, more * sizeof *out);
    out[length + more] = (wchar_t)(L'0' + digit);
    out[length + more + 1] = 0;
    return 0;
}

// Puts from in place of to, which a running program's image holds and
// which Windows therefore will not let a rename replace (POSIX does): to
// may still be renamed, so it goes aside first, and is removed at once
// when it can be, else at the next start of the system (where this user
// may ask that) or by the next run. Returns 0, or -1 with the errno of code.
static int rename_over_running(const wchar_t *from_path, const wchar_t *to_path, DWORD code)
{
    wchar_t aside[WIDE_PATH_SIZE];
    int digit = 1;
    for (; digit <= ASIDE_NAMES; digit++) {
        if (aside_path(from_path, digit, aside) != 0)
            return fail_with_system_error(code);
        if (MoveFileExW(to_path, aside, 0))
            break;
        DWORD taken = GetLastError();
        if (taken != ERROR_ALREADY_EXISTS && taken != ERROR_FILE_EXISTS)
            return fail_with_system_error(code);
    }
    if (digit > ASIDE_NAMES)
        return fail_with_system_error(code);
    // Read-only, it could be removed by no one later.
    DWORD kept = GetFileAttributesW(aside);
    if (kept != INVALID_FILE_ATTRIBUTES && (kept & FILE_ATTRIBUTE_READONLY))
        attributes_set(aside, kept & ~FILE_ATTRIBUTE_READONLY);
    if (!MoveFileExW(from_path, to_path, 0)) {
        code = GetLastError();
        MoveFileExW(aside, to_path, 0);
        return fail_with_system_error(code);
    }
    if (!DeleteFileW(aside))
        MoveFileExW(aside, 0, MOVEFILE_DELAY_UNTIL_REBOOT);
    return 0;
}

int file_rename_at(int dir, const char *from, const char *to, bool replace)
{
    wchar_t old_path[WIDE_PATH_SIZE], new_path[WIDE_PATH_SIZE];
    if (entry_path(dir, from, old_path) != 0 || entry_path(dir, to, new_path) != 0)
        return -1;
    DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (MoveFileExW(old_path, new_path, flags))
        return 0;
    DWORD code = GetLastError();
    DWORD found = GetFileAttributesW(new_path);
    if (!replace || code != ERROR_ACCESS_DENIED || found == INVALID_FILE_ATTRIBUTES ||
        (found & FILE_ATTRIBUTE_DIRECTORY))
        return fail_with_system_error(code);
    if (!(found & FILE_ATTRIBUTE_READONLY))
        return rename_over_running(old_path, new_path, code);
    // Windows refuses to rename over a read-only file, as POSIX does not:
    // the attribute goes first, and comes back if the rename still fails.
    if (!attributes_set(new_path, found & ~FILE_ATTRIBUTE_READONLY))
        return fail_with_system_error(code);
    if (MoveFileExW(old_path, new_path, flags))
        return 0;
    code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && rename_over_running(old_path, new_path, code) == 0)
        return 0;
    attributes_set(new_path, found);
    return fail_with_system_error(code);
}

int file_delete_at(int dir, const char *name)
{
    wchar_t path[WIDE_PATH_SIZE];
    if (entry_path(dir, name, path) != 0)
        return -1;
    DWORD found = GetFileAttributesW(path);
    if (found == INVALID_FILE_ATTRIBUTES)
        return fail_with_last_error();
    // A link to a directory is removed as a directory, which removes the
    // link and nothing that it names.
    if (found & FILE_ATTRIBUTE_DIRECTORY) {
        if (!(found & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = EISDIR;
            return -1;
        }
        return RemoveDirectoryW(path) ? 0 : fail_with_last_error();
    }
    if (DeleteFileW(path))
        return 0;
    DWORD code = GetLastError();
    // POSIX removes a read-only entry as any other, and so does this (the
    // run asks file_check_delete first where read-only means "keep"): a
    // read-only temporary that a killed run left must not block every run
    // after it. The attribute comes back if the file still stays.
    if (code != ERROR_ACCESS_DENIED || !(found & FILE_ATTRIBUTE_READONLY) ||
        !attributes_set(path, found & ~FILE_ATTRIBUTE_READONLY))
        return fail_with_system_error(code);
    if (DeleteFileW(path))
        return 0;
    code = GetLastError();
    attributes_set(path, found);
    return fail_with_system_error(code);
}

int file_take_over(int handle, const PathFacts *facts)
{
    // As DOS replaced a file: read-only and hidden cleared, the system bit
    // kept. A new file is otherwise a plain archive file already.
    if (!(facts->mode & FILE_ATTRIBUTE_SYSTEM))
        return 0;
    HandleSlot *slot = handle_slot(handle, false);
    if (!slot)
        return -1;
    FILE_BASIC_INFO basic;
    memset(&basic, 0, sizeof basic);
    basic.FileAttributes = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    return SetFileInformationByHandle(slot->handle, FileBasicInfo, &basic, sizeof basic) ? 0 : fail_with_last_error();
}


int dir_find_prefixed(int dir, const char *prefix, bool remove)
{
    HandleSlot *slot = handle_slot(dir, true);
    if (!slot)
        return -1;
    wchar_t pattern[WIDE_PATH_SIZE], path[WIDE_PATH_SIZE];
    int length = (int)wcslen(slot->path);
    if (length + 2 >= WIDE_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(pattern, slot->path, (size_t)length * sizeof *pattern);
    pattern[length++] = L'\\';
    int prefix_length = path_widen(prefix, pattern + length, WIDE_PATH_SIZE - length - 1);
    if (prefix_length < 0)
        return -1;
    wcscpy(pattern + length + prefix_length, L"*");
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? 0 : fail_with_system_error(code);
    }
    int found = 0;
    do {
        found++;
        if (!remove || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        int name_length = (int)wcslen(entry.cFileName);
        if (length + name_length >= WIDE_PATH_SIZE)
            continue;
        memcpy(path, pattern, (size_t)length * sizeof *path);
        memcpy(path + length, entry.cFileName, ((size_t)name_length + 1) * sizeof *path);
        // The installer's own file, which a killed run may have left
        // read-only: Windows deletes none such.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            attributes_set(path, entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        DeleteFileW(path);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}
