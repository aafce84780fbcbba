// The Win32 platform services on their own, where the install run cannot
// show them: a Windows program, cross-compiled beside the stub and run under
// wine in a fresh folder by windows_test.cpp. Each check that fails prints
// its line; the exit status is the number that failed.
#include "platform/win32/win32.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

// Counts the failed checks of the whole program. CHECK adds to it and carries on, so one run
// reports every failure it reaches, and main returns the total: 0 means that all held.
static int failed = 0;

// The do-while makes the macro a single statement, so it can stand unbraced as a loop body. The
// condition is evaluated once, and an && chain inside it stops at its first false part. The errno
// printed is simply the last one set, so it explains a failure only where the condition's own call
// set it.
#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            printf("line %d: %s (errno %d)\n", __LINE__, #condition, errno); \
            failed++;                                                      \
        }                                                                  \
    } while (0)

static void file_put(const char *path, const char *content, DWORD attributes)
{
    wchar_t wide[WIDE_PATH_SIZE];
    path_widen(path, wide, WIDE_PATH_SIZE);
    // CREATE_ALWAYS is denied on an existing file that is read-only or hidden, so leftover
    // attributes are cleared first. Where the file does not exist yet this call fails, and its
    // result is ignored.
    SetFileAttributesW(wide, FILE_ATTRIBUTE_NORMAL);
    HANDLE handle = CreateFileW(wide, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
    DWORD written;
    WriteFile(handle, content, (DWORD)strlen(content), &written, 0);
    CloseHandle(handle);
    // Read-only last: wine cannot give a read-only file other attributes.
    SetFileAttributesW(wide, attributes & ~FILE_ATTRIBUTE_READONLY ? attributes & ~FILE_ATTRIBUTE_READONLY
                                                                   : FILE_ATTRIBUTE_NORMAL);
    // With read-only and hidden (0x01 | 0x02), the call above sets 0x02 and this one 0x03. With
    // read-only alone nothing is left after masking, so the call above sets the normal attribute
    // instead.
    SetFileAttributesW(wide, attributes);
}

static bool contents_are(const char *path, const char *content)
{
    // Room for 63 bytes and a terminator, so expected content must be shorter than that for a
    // longer file to show up as a mismatch.
    char buffer[64] = {0};
    int handle = file_open(path, FILE_ACCESS_READ, FILE_PERMISSION_READ_WRITE);
    int64_t got = file_read_at(handle, buffer, sizeof buffer - 1, 0);
    file_close(handle);
    // The length is compared first, so a negative count never reaches memcmp as a huge size.
    return got == (int64_t)strlen(content) && memcmp(buffer, content, (size_t)got) == 0;
}

// The system moves its own position with every read, at an offset too;
// the writes that follow go on where the last write left off.
static void reading_at_an_offset_keeps_the_position(void)
{
    file_put("DATA.BIN", "0123456789", FILE_ATTRIBUTE_NORMAL);
    int handle = file_open("DATA.BIN", FILE_ACCESS_READ | FILE_ACCESS_WRITE, FILE_PERMISSION_READ_WRITE);
    char buffer[16] = {0};
    // The file becomes "ab23456789" and the next write belongs at 2. The read at 6 would leave the
    // system's position at 9; "cd" must still land at 2, giving "abcd456789".
    CHECK(file_write(handle, "ab", 2) == 2);
    CHECK(file_read_at(handle, buffer, 3, 6) == 3 && memcmp(buffer, "678", 3) == 0);
    CHECK(file_write(handle, "cd", 2) == 2);
    CHECK(file_read_at(handle, buffer, 4, 0) == 4 && memcmp(buffer, "abcd", 4) == 0);
    // Only two of the ten bytes lie beyond offset 8, so the read comes back short. At the end or
    // past it, as with 10 and 20 below, the count is 0 and not an error.
    CHECK(file_read_at(handle, buffer, 5, 8) == 2);
    CHECK(file_read_at(handle, buffer, 5, 9) == 1 && buffer[0] == '9');
    CHECK(file_read_at(handle, buffer, 5, 10) == 0);
    CHECK(file_read_at(handle, buffer, 5, 20) == 0);
    CHECK(file_length(handle) == 10);
    file_close(handle);
    CHECK(contents_are("DATA.BIN", "abcd456789"));
}

// Needs DATA.BIN from the check before it, as a path that exists but is no directory, and leaves
// FOLDER behind for the checks that follow.
static void errors_read_as_on_posix(void)
{
    CHECK(file_open("MISSING.TXT", FILE_ACCESS_READ, FILE_PERMISSION_READ_WRITE) < 0 && errno == ENOENT);
    CHECK(strcmp(strerror(ENOENT), "No such file or directory") == 0);
    int here = dir_open(".");
    CHECK(dir_create_at(here, "FOLDER") == 0);
    CHECK(file_open("FOLDER", FILE_ACCESS_READ, FILE_PERMISSION_READ_WRITE) < 0 && errno == EISDIR);
    CHECK(dir_create_at(here, "FOLDER") < 0 && errno == EEXIST);
    dir_close(here);
    CHECK(dir_open("DATA.BIN") < 0 && errno == ENOTDIR);
    CHECK(dir_open("NOWHERE") < 0 && errno == ENOENT);
    CHECK(strcmp(strerror(ELOOP), "Symbolic link loop") == 0);
    CHECK(strcmp(strerror(12345), "No error information") == 0);
}

static void truncating_a_hidden_file_keeps_it_hidden(void)
{
    file_put("HIDDEN.TXT", "secret", FILE_ATTRIBUTE_HIDDEN);
    int handle = file_open("HIDDEN.TXT", FILE_ACCESS_WRITE | FILE_ACCESS_CREATE | FILE_ACCESS_TRUNCATE,
                           FILE_PERMISSION_READ_WRITE);
    CHECK(handle >= 0);
    // The length must be 0 before anything is written: without truncation, "new" over "secret"
    // would leave "newret".
    CHECK(file_length(handle) == 0);
    CHECK(file_write(handle, "new", 3) == 3);
    file_close(handle);
    CHECK(contents_are("HIDDEN.TXT", "new"));
    CHECK(file_get_attributes("HIDDEN.TXT") & FILE_ATTRIBUTE_HIDDEN);
}

// Works inside the FOLDER made by errors_read_as_on_posix. The handle to NEW.TXT stays open across
// the rename, and facts carries what was read of the old file to file_take_over.
static void entries_by_their_directory(void)
{
    int dir = dir_open("FOLDER");
    CHECK(dir >= 0);
    int handle = file_create_at(dir, "NEW.TXT");
    CHECK(handle >= 0);
    CHECK(file_create_at(dir, "NEW.TXT") < 0 && errno == EEXIST);
    // An open writer may be renamed into place.
    CHECK(file_write(handle, "fresh", 5) == 5);
    file_put("FOLDER\\OLD.TXT", "old", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    // Without leave to replace, an existing target refuses the rename and both files stay for the
    // steps below.
    CHECK(file_rename_at(dir, "NEW.TXT", "OLD.TXT", false) < 0 && errno == EEXIST);
    PathFacts facts;
    CHECK(entry_get_facts(dir, "OLD.TXT", &facts) == 0 && facts.exists && facts.is_regular && facts.read_only &&
          (facts.mode & FILE_ATTRIBUTE_HIDDEN) && facts.length == 3);
    // The file is still read-only here, and stamping it must succeed all the same. The values are
    // the DOS date and time of 1994-01-08 02:34:00.
    CHECK(file_stamp_at(dir, "OLD.TXT", 0x1C28, 0x1440) == 0);
    CHECK(file_take_over(handle, &facts) == 0);
    CHECK(file_rename_at(dir, "NEW.TXT", "OLD.TXT", true) == 0);
    file_close(handle);
    CHECK(contents_are("FOLDER/OLD.TXT", "fresh"));
    // A missing entry is an answer, not an error: the call returns 0 with exists false. The same
    // holds below when the parent directory is missing too.
    CHECK(entry_get_facts(dir, "NEW.TXT", &facts) == 0 && !facts.exists);
    CHECK(entry_get_facts(dir, "OLD.TXT", &facts) == 0 && !facts.read_only && !(facts.mode & FILE_ATTRIBUTE_HIDDEN));
    // A name that Windows would take for a data stream or a pattern.
    CHECK(file_create_at(dir, "A:B") < 0 && errno == EINVAL);
    CHECK(entry_get_facts(dir, "*", &facts) == 0 && !facts.exists);
    CHECK(dir_create_at(dir, "SUB") == 0 && dir_create_at(dir, "SUB") < 0 && errno == EEXIST);
    CHECK(entry_get_facts(dir, "SUB", &facts) == 0 && facts.is_directory && !facts.is_regular);
    CHECK(file_delete_at(dir, "SUB") < 0 && errno == EISDIR);
    CHECK(file_delete_at(dir, "OLD.TXT") == 0 && file_delete_at(dir, "OLD.TXT") < 0 && errno == ENOENT);
    CHECK(path_get_facts("FOLDER/SUB", &facts) == 0 && facts.is_directory);
    CHECK(path_get_facts("NOWHERE/X", &facts) == 0 && !facts.exists);
    dir_close(dir);
}

static void attributes_and_deletion(void)
{
    file_put("LOCKED.TXT", "x", FILE_ATTRIBUTE_NORMAL);
    CHECK(file_set_attributes("LOCKED.TXT", FILE_ATTRIBUTE_READ_ONLY | FILE_ATTRIBUTE_HIDDEN) == 0);
    // The mask keeps read-only (0x01) and hidden (0x02) and ignores other bits that the system may
    // set, such as archive.
    CHECK((file_get_attributes("LOCKED.TXT") & 0x03) == 0x03);
    CHECK(file_delete("LOCKED.TXT") < 0 && errno == EACCES);
    CHECK(file_set_attributes("LOCKED.TXT", 0) == 0 && (file_get_attributes("LOCKED.TXT") & 0x03) == 0);
    CHECK(file_delete("LOCKED.TXT") == 0 && file_get_attributes("LOCKED.TXT") < 0 && errno == ENOENT);
    CHECK(file_delete("FOLDER") < 0 && errno == EISDIR);
}

// The system's paths are UTF-8; a package's names are code page 437, byte
// by byte, whatever UTF-8 their bytes would make.
static void paths_widen_as_utf8_and_names_as_code_page_437(void)
{
    wchar_t wide[16];
    CHECK(path_widen("\xC3\xA9", wide, 16) == 1 && wide[0] == L'\u00E9');
    // A character beyond U+FFFF takes two units: U+1F600 less 0x10000 is 0xF600, whose upper ten
    // bits give 0xD83D and lower ten 0xDE00. The count returned is in units, without the
    // terminator.
    CHECK(path_widen("\xF0\x9F\x98\x80", wide, 16) == 2 && wide[0] == 0xD83D && wide[1] == 0xDE00);
    // Eight characters need nine places with the terminator.
    CHECK(path_widen("ABCDEFGH", wide, 8) < 0 && errno == ENAMETOOLONG);
    // The literal is split so that the hex escape does not take in the B. Passing true turns '/'
    // into a backslash.
    CHECK(name_widen("A/\x81" "B", true, wide, 16) == 4 && wcscmp(wide, L"A\\\u00FCB") == 0);
    CHECK(name_widen("\xC3\x89", true, wide, 16) == 2 && wcscmp(wide, L"\u251C\u00EB") == 0);
    CHECK(name_widen("\x01\x7F\xFF", true, wide, 16) == 3 && wcscmp(wide, L"\u263A\u2302\u00A0") == 0);
    // A command keeps its control bytes and its '/', which starts an option.
    CHECK(name_widen("dir /w\t\x82", false, wide, 16) == 8 && wcscmp(wide, L"dir /w\t\u00E9") == 0);
    CHECK(name_widen("ABCDEFGH", true, wide, 8) < 0 && errno == ENAMETOOLONG);
    char narrow[16];
    // Unlike path_widen, success is 0 here and not a length.
    CHECK(path_narrow(L"\u00FC\U0001F600", narrow, 16) == 0 && strcmp(narrow, "\xC3\xBC\xF0\x9F\x98\x80") == 0);
}

// Entries below a folder whose path passes the system's plain limit of 260
// characters: wine takes such paths in the plain form too, so only the
// form is checked here; Windows refuses them without the prefix.
static void long_paths_take_the_prefix(void)
{
    wchar_t path[WIDE_PATH_SIZE] = L"C:\\SHORT\\A.";
    CHECK(path_lengthen(path) == 0 && wcscmp(path, L"C:\\SHORT\\A.") == 0);
    // Each level made in the one above it, as the run makes directories.
    const char level[] = "LEVEL-OF-SIXTY-CHARACTERS-0123456789-0123456789-0123456789-X";
    // Five levels of 60 characters and four separators make 304, past the limit of 260 even before
    // the current directory is put in front.
    char relative[512] = "";
    for (int i = 0; i < 5; i++) {
        int parent = dir_open(i ? relative : ".");
        CHECK(parent >= 0 && dir_create_at(parent, level) == 0);
        dir_close(parent);
        text_append(relative, sizeof relative, i ? "/" : "");
        text_append(relative, sizeof relative, level);
    }
    int dir = dir_open(relative);
    CHECK(dir >= 0);
    HandleSlot *slot = handle_slot(dir, true);
    CHECK(slot && wcsncmp(slot->path, L"\\\\?\\", 4) == 0 && wcslen(slot->path) > MAX_PATH);
    // The prefix turns off the system's own trimming of trailing dots and spaces, so entry_path
    // has to do it. The last six characters are the backslash and TRAIL.
    CHECK(entry_path(dir, "TRAIL. ", path) == 0 && wcscmp(path + wcslen(path) - 6, L"\\TRAIL") == 0);
    int handle = file_create_at(dir, "A.TXT");
    CHECK(handle >= 0 && file_write(handle, "deep", 4) == 4);
    file_close(handle);
    CHECK(file_rename_at(dir, "A.TXT", "B.TXT", false) == 0);
    PathFacts facts;
    CHECK(entry_get_facts(dir, "B.TXT", &facts) == 0 && facts.is_regular && facts.length == 4);
    CHECK(file_delete_at(dir, "B.TXT") == 0);
    dir_close(dir);
    // 15 characters, 30 levels of 11 and the final F make 346. For a share the prefix with UNC
    // takes the place of the two leading backslashes.
    wchar_t share[WIDE_PATH_SIZE] = L"\\\\SERVER\\SHARE\\";
    for (int i = 0; i < 30; i++)
        wcscat(share, L"LEVEL-0123\\");
    wcscat(share, L"F");
    CHECK(path_lengthen(share) == 0 && wcsncmp(share, L"\\\\?\\UNC\\SERVER\\SHARE\\", 20) == 0);
}

static void count_index(void *context, int index)
{
    // Atomic, so that no increment is lost if two threads are ever handed the same index; the
    // count then shows 2.
    InterlockedIncrement(&((volatile LONG *)context)[index]);
}

static void work_reaches_every_index(void)
{
    volatile LONG seen[64] = {0};
    run_parallel(64, count_index, (void *)seen);
    // Exactly 1 rules out both a skipped index and a repeated one. Reading the counts here relies
    // on run_parallel returning only after its work is done.
    for (int i = 0; i < 64; i++)
        CHECK(seen[i] == 1);
    CHECK(cpu_count() >= 1 && cpu_count() <= 64);
}

int main(void)
{
    // The order matters: DATA.BIN and then FOLDER are made by the first two checks and used by
    // later ones. The folder must be fresh, since making FOLDER is expected to succeed.
    reading_at_an_offset_keeps_the_position();
    errors_read_as_on_posix();
    truncating_a_hidden_file_keeps_it_hidden();
    entries_by_their_directory();
    attributes_and_deletion();
    paths_widen_as_utf8_and_names_as_code_page_437();
    long_paths_take_the_prefix();
    work_reaches_every_index();
    return failed;
}
