// The run's place and its log on Windows, as the command line names them:
// the folder installed into, made and entered, and the file that the log is
// appended to. The paths are the system's, in UTF-8. Links are followed, as
// on the way to every folder here: the system tells the stub no owner.
#include "platform/platform.h"

#include "platform/win32/win32.h"

#include <errno.h>
#include <string.h>
#include <wchar.h>

// The full path of a system path, in WIDE_PATH_SIZE characters. Returns 0,
// or -1 with errno.
static int full_path(const char *path, wchar_t *full)
{
    wchar_t wide[WIDE_PATH_SIZE];
    if (path_widen(path, wide, WIDE_PATH_SIZE) < 0)
        return -1;
    DWORD length = GetFullPathNameW(wide, WIDE_PATH_SIZE, full, 0);
    if (length == 0)
        return fail_with_last_error();
    if (length >= WIDE_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int path_absolute(const char *path, char *out, size_t size)
{
    wchar_t full[WIDE_PATH_SIZE];
    if (full_path(path, full) != 0)
        return -1;
    if (path_narrow(full, out, (int)size) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// The full path of the folder that dir_enter entered last.
static wchar_t made_path[WIDE_PATH_SIZE];

int dir_enter(const char *path, bool *made)
{
    wchar_t *full = made_path;
    *made = false;
    if (full_path(path, full) != 0)
        return -1;
    *made = CreateDirectoryW(full, 0) != 0;
    if (!*made && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail_with_last_error();
    if (SetCurrentDirectoryW(full))
        return 0;
    // Made but not entered, it goes again: a refusal leaves nothing.
    int failed = fail_with_last_error();
    if (*made)
        RemoveDirectoryW(full);
    *made = false;
    return failed;
}

void dir_unmake(void)
{
    // The system removes no folder that is a process's current one.
    if (SetCurrentDirectoryW(L".."))
        RemoveDirectoryW(made_path);
}

int path_depth_in_current(const char *path)
{
    wchar_t full[WIDE_PATH_SIZE], here[WIDE_PATH_SIZE];
    if (full_path(path, full) != 0 || full_path(".", here) != 0)
        return -1;
    // A drive's root ends in its separator; no other folder does.
    size_t length = wcslen(here);
    if (here[length - 1] == L'\\')
        length--;
    if (_wcsnicmp(full, here, length) != 0 || full[length] != L'\\')
        return -1;
    return wcschr(full + length + 1, L'\\') ? 1 : 0;
}

int log_open(const char *path)
{
    // The running program's own file the system opens for no writer. The
    // offset of all ones is the end of the file when written (a device or a
    // pipe has none), so that a line goes behind another writer's.
    int handle =
        file_open(path, FILE_ACCESS_WRITE | FILE_ACCESS_CREATE | FILE_ACCESS_APPEND, FILE_PERMISSION_READ_WRITE);
    if (handle >= 0)
        handle_slot(handle, false)->position = -1;
    return handle;
}
