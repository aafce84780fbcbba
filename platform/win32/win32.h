// What the Win32 platform files share: the table that turns the int handles
// of platform.h into system handles, paths widened for the system's wide
// calls, errno from the system's error codes, and the state that the
// interrupt handler shares with the command runner.
#ifndef VEMO_WIN32_H
#define VEMO_WIN32_H

// First: the system's header defines the DOS attribute names that the
// platform's header declares, with the same values.
#include "platform/platform.h"

#include <windows.h>

#include <stdint.h>

enum {
    WIDE_PATH_SIZE = 4096,  // longest wide path handed to the system, NUL included
    HANDLE_SLOTS = 64,      // files and directories open at once
};

// An open file (a system handle and the position that the run keeps for it,
// since a read at an offset moves the system's own) or an open directory
// (its full path; the entries in it are reached by that path).
struct HandleSlot {
    bool used;
    bool directory;
    HANDLE handle;      // a file's, else INVALID_HANDLE_VALUE
    int64_t position;   // a file's
    wchar_t *path;      // a directory's full path, without a trailing '\'
};

// Takes a free slot. Returns its number, or -1 with errno EMFILE.
int handle_add(HANDLE handle, wchar_t *directory_path);
// The slot of a number, or null with errno EBADF.
HandleSlot *handle_slot(int number, bool directory);
// Frees the slot and the directory path it holds.
void handle_remove(int number);

// Sets errno from a system error code and returns -1.
int fail_with_system_error(DWORD code);
// The same for GetLastError().
int fail_with_last_error(void);

// Widens a path that the system gave (the installer's own, in UTF-8):
// bytes that form UTF-8 are read as UTF-8, any other as its code page 437
// character; '/' becomes '\'. Returns the wide length, or -1 with errno
// ENAMETOOLONG.
int path_widen(const char *path, wchar_t *out, int size);
// Widens package text, code page 437, byte by byte: a name (name true)
// with printable ASCII as it is and every other byte as the character that
// the screen shows for it, control bytes included, and '/' as '\'; a
// command the same but for the bytes below 0x80, which keep their meaning
// ('/' starts an option of cmd.exe's). The one translation of package
// text on its way to the system. Returns the wide length, or -1 with errno
// ENAMETOOLONG.
int name_widen(const char *text, bool name, wchar_t *out, int size);
// The glyph that a DOS screen shows for the byte, control bytes included.
wchar_t glyph_wide(unsigned char byte);
// Gives the path the attributes; none at all is FILE_ATTRIBUTE_NORMAL, since
// the system takes 0 for "no change". Returns whether it did.
bool attributes_set(const wchar_t *path, DWORD attributes);
// Narrows a wide path to UTF-8. Returns 0, or -1 when it does not fit.
int path_narrow(const wchar_t *path, char *out, int size);
// Gives a full path that is too long for the system's plain form (about
// 260 characters) the prefix that lifts the limit, "\\?\" or "\\?\UNC\" for
// a share, and drops by hand what the plain form drops: its last level's
// trailing dots and blanks. Returns 0, or -1 with errno ENAMETOOLONG.
int path_lengthen(wchar_t *path);
// The full path of the entry name (a package name) in the directory dir,
// lengthened.
// A name with ':', '*' or '?' fails with EINVAL: Windows would take it for
// a data stream or a pattern. Returns 0, or -1 with errno.
int entry_path(int dir, const char *name, wchar_t *out);

// Whether the full path names the running program's own file.
bool program_file_is(const wchar_t *path);
// The running program's file cannot be deleted while it runs: a helper is
// started that deletes it once this process has ended. Returns 0, or -1
// with errno when it may not be deleted or no helper could start.
int program_file_remove_after_exit(void);

// The interrupt handler ends the command's processes with the run. The
// command runner names the job they run in, or null.
void interrupt_set_command(HANDLE job);
// Ends the run as an interrupt would: the console given back, the command's
// processes and the entries named for removal removed, the process ended
// with PLATFORM_EXIT_INTERRUPTED.
void interrupt_end(void);

#endif
