// Process services over the Win32 API: the program's own path, memory,
// commands through the command interpreter, the exit status, and the
// removal of the program's own file after it has ended.
//
// A running program's file cannot be deleted on Windows: its image is
// mapped. So a complete run hands its file to a helper. It first renames the
// file within its folder and back, which asks the system whether this user
// may delete it at all, so that a refusal is said as on POSIX. It copies the
// stub's image (not the package) to a temporary file, opens that copy with
// FILE_FLAG_DELETE_ON_CLOSE, and starts the copy with that handle, a handle
// on this process and one on the installer's file as its only inherited
// handles. The helper waits for this process to end, deletes the installer's
// file through its handle (retrying while the system or a scanner still
// holds it), and ends; its inherited handle is the copy's last, so the copy
// goes with it. The handle on the installer's file is opened as the run
// begins: a file put at its name meanwhile (the installer downloaded again,
// say) is another file, and stays.
#include "platform/platform.h"

#include "platform/terminal.h"
#include "platform/win32/win32.h"

#include <tlhelp32.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

enum { PATH_NARROW_SIZE = WIDE_PATH_SIZE * 3 };

// The helper's command line after its own name: the marker, then the
// inherited handles on the installer's process and on its file in decimal.
static const wchar_t HELPER_MARKER[] = L" --vemo-remove-after-exit ";
// How long the helper keeps trying to delete the file once the installer
// has ended: 100 tries, 50 ms apart.
enum { REMOVE_TRIES = 100, REMOVE_PAUSE_MS = 50 };

// Appends from to the wide text in to, of size characters. Returns 0, or -1
// when it does not fit.
static int wide_append(wchar_t *to, size_t size, const wchar_t *from)
{
    size_t length = wcslen(to), more = wcslen(from);
    if (length + more >= size)
        return -1;
    memcpy(to + length, from, (more + 1) * sizeof *to);
    return 0;
}

static wchar_t *program_wide_path(void)
{
    static wchar_t path[WIDE_PATH_SIZE];
    if (!path[0]) {
        DWORD length = GetModuleFileNameW(0, path, WIDE_PATH_SIZE);
        if (length == 0 || length >= WIDE_PATH_SIZE)
            path[0] = 0;
    }
    return path;
}

const char *program_path(void)
{
    static char path[PATH_NARROW_SIZE];
    if (!path[0] && path_narrow(program_wide_path(), path, sizeof path) != 0)
        path[0] = '\0';
    return path;
}

// The running program's own file, opened when the run first reads it, and
// its identity then, for its deletion: whatever stands at its name later
// may be another file. The identity is kept rather than asked again: wine
// finds the volume of a handle by the name it was opened by.
static HANDLE image_file = INVALID_HANDLE_VALUE;
static BY_HANDLE_FILE_INFORMATION image_identity;

int program_open(const char *path)
{
    if (image_file == INVALID_HANDLE_VALUE) {
        image_file = CreateFileW(program_wide_path(), DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, OPEN_EXISTING, 0, 0);
        if (image_file != INVALID_HANDLE_VALUE && !GetFileInformationByHandle(image_file, &image_identity)) {
            CloseHandle(image_file);
            image_file = INVALID_HANDLE_VALUE;
        }
    }
    return file_open(path, FILE_ACCESS_READ | FILE_ACCESS_BINARY, FILE_PERMISSION_READ_WRITE);
}

// A Windows program is started by its own file's name: a shortcut is no
// name of it.
const char *program_started_path(const char *argv0)
{
    (void)argv0;
    return program_path();
}

int program_delete(const char *started_path, const char *opened_path)
{
    (void)opened_path;
    // DOS would not delete a read-only or hidden file; the installer's own
    // may be either after a copy from a CD. Never another file's, put at
    // the installer's name meanwhile.
    int attributes = file_get_attributes(started_path);
    if (attributes >= 0 && (attributes & (FILE_ATTRIBUTE_READ_ONLY | FILE_ATTRIBUTE_HIDDEN)) &&
        program_file_is(program_wide_path()))
        file_set_attributes(started_path, attributes & ~(FILE_ATTRIBUTE_READ_ONLY | FILE_ATTRIBUTE_HIDDEN));
    // Its image is mapped, so no delete by name could take it now.
    return program_file_remove_after_exit();
}

void *memory_allocate(unsigned long bytes)
{
    return malloc(bytes);
}

// The volume and file number of a path, which tell one file however it is
// spelled. Returns 0, or -1.
static int file_identity(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *identity)
{
    HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0,
                                OPEN_EXISTING, 0, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    BOOL known = GetFileInformationByHandle(handle, identity);
    CloseHandle(handle);
    return known ? 0 : -1;
}

bool program_file_is(const wchar_t *path)
{
    BY_HANDLE_FILE_INFORMATION a;
    const BY_HANDLE_FILE_INFORMATION &b = image_identity;
    return image_file != INVALID_HANDLE_VALUE && file_identity(path, &a) == 0 &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Where the stub's image ends in its file, read from the mapped headers:
// the headers and every section's raw data.
static DWORD image_file_length(void)
{
    const unsigned char *base = (const unsigned char *)GetModuleHandleW(0);
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
    DWORD end = nt->OptionalHeader.SizeOfHeaders;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; i++)
        if (section[i].PointerToRawData + section[i].SizeOfRawData > end)
            end = section[i].PointerToRawData + section[i].SizeOfRawData;
    return end;
}

// Writes the stub's image from the program's own file into the new file at
// path. Returns 0, or -1.
static int image_copy(const wchar_t *path)
{
    DWORD length = image_file_length();
    void *bytes = malloc(length);
    HANDLE from = CreateFileW(program_wide_path(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              0, OPEN_EXISTING, 0, 0);
    HANDLE to = CreateFileW(path, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, 0);
    DWORD got = 0, put = 0;
    bool copied = bytes && from != INVALID_HANDLE_VALUE && to != INVALID_HANDLE_VALUE &&
                  ReadFile(from, bytes, length, &got, 0) && got == length && WriteFile(to, bytes, length, &put, 0) &&
                  put == length;
    DWORD code = copied ? 0 : GetLastError();
    if (from != INVALID_HANDLE_VALUE)
        CloseHandle(from);
    if (to != INVALID_HANDLE_VALUE)
        CloseHandle(to);
    free(bytes);
    if (!copied)
        return fail_with_system_error(code ? code : ERROR_READ_FAULT);
    return 0;
}

// Starts the helper from the copy at path with only the given handles
// inherited, out of any job this process is in where that is allowed, so
// that it outlives it. Returns 0, or -1.
static int helper_start(const wchar_t *path, HANDLE *inherited, int count, wchar_t *line)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(0, 1, 0, &size);
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(size);
    if (!attributes || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        free(attributes);
        return fail_with_last_error();
    }
    int result = -1;
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  (SIZE_T)count * sizeof *inherited, 0, 0)) {
        STARTUPINFOEXW start;
        memset(&start, 0, sizeof start);
        start.StartupInfo.cb = sizeof start;
        start.lpAttributeList = attributes;
        PROCESS_INFORMATION process;
        DWORD flags = EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
        BOOL started = CreateProcessW(path, line, 0, 0, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB, 0, 0,
                                      &start.StartupInfo, &process) ||
                       CreateProcessW(path, line, 0, 0, TRUE, flags, 0, 0, &start.StartupInfo, &process);
        if (started) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            result = 0;
        } else {
            fail_with_last_error();
        }
    } else {
        fail_with_last_error();
    }
    DeleteProcThreadAttributeList(attributes);
    free(attributes);
    return result;
}

// Whether another process runs the program's own file: its image stays
// mapped there, so the file could not be deleted when this one ends.
// Processes that this user may not ask are passed over.
static bool program_file_runs_elsewhere(void)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    bool found = false;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t image[WIDE_PATH_SIZE];
        DWORD length = WIDE_PATH_SIZE;
        found = QueryFullProcessImageNameW(process, 0, image, &length) && program_file_is(image);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

int program_file_remove_after_exit(void)
{
    // The file must be one that this user may delete at all, which a rename
    // within its directory asks of the system exactly: the running file may
    // be renamed, and is renamed back at once.
    wchar_t *self = program_wide_path(), moved[WIDE_PATH_SIZE] = L"", number[TEXT_DECIMAL_SIZE];
    char digits[TEXT_DECIMAL_SIZE];
    text_decimal((int64_t)GetCurrentProcessId(), digits);
    path_widen(digits, number, TEXT_DECIMAL_SIZE);
    if (wide_append(moved, WIDE_PATH_SIZE, self) != 0 || wide_append(moved, WIDE_PATH_SIZE, L".") != 0 ||
        wide_append(moved, WIDE_PATH_SIZE, number) != 0 || wide_append(moved, WIDE_PATH_SIZE, L".vemo-check") != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (image_file == INVALID_HANDLE_VALUE) {
        errno = EACCES;
        return -1;
    }
    // Asked of the name only while it is the installer's: another file
    // there is left alone.
    if (program_file_is(self) && !MoveFileExW(self, moved, 0))
        return fail_with_last_error();
    if (program_file_is(moved) && !MoveFileExW(moved, self, 0))
        return fail_with_last_error();
    // A helper would wait for this process only, and then find the file
    // held all the same: said now, while the run can still say it.
    if (program_file_runs_elsewhere()) {
        errno = ETXTBSY;
        return -1;
    }
    wchar_t folder[WIDE_PATH_SIZE], copy[WIDE_PATH_SIZE];
    DWORD length = GetTempPathW(WIDE_PATH_SIZE, folder);
    if (length == 0 || length >= WIDE_PATH_SIZE || !GetTempFileNameW(folder, L"vmo", 0, copy))
        return fail_with_last_error();
    if (image_copy(copy) != 0) {
        int saved = errno;
        DeleteFileW(copy);
        errno = saved;
        return -1;
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, 0, TRUE};
    HANDLE copy_handle = CreateFileW(copy, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inheritable, OPEN_EXISTING,
                                     FILE_FLAG_DELETE_ON_CLOSE, 0);
    HANDLE process = 0, image = 0, self_process = GetCurrentProcess();
    if (copy_handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(self_process, self_process, self_process, &process, SYNCHRONIZE, TRUE, 0) ||
        !DuplicateHandle(self_process, image_file, self_process, &image, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        DWORD code = GetLastError();
        if (copy_handle != INVALID_HANDLE_VALUE)
            CloseHandle(copy_handle);
        if (process)
            CloseHandle(process);
        DeleteFileW(copy);
        return fail_with_system_error(code);
    }
    wchar_t line[WIDE_PATH_SIZE + 64] = L"\"";
    wide_append(line, sizeof line / sizeof *line, copy);
    wide_append(line, sizeof line / sizeof *line, L"\"");
    wide_append(line, sizeof line / sizeof *line, HELPER_MARKER);
    HANDLE inherited[3] = {copy_handle, process, image};
    for (int i = 1; i < 3; i++) {
        text_decimal((int64_t)(uintptr_t)inherited[i], digits);
        path_widen(digits, number, TEXT_DECIMAL_SIZE);
        wide_append(line, sizeof line / sizeof *line, number);
        wide_append(line, sizeof line / sizeof *line, L" ");
    }
    int result = helper_start(copy, inherited, 3, line);
    int saved = errno;
    // The helper holds its own; without a helper, the copy goes now.
    CloseHandle(process);
    CloseHandle(image);
    CloseHandle(copy_handle);
    errno = saved;
    return result;
}

// The helper's whole run, before main: wait for the installer's process to
// end, then delete its file through the handle on it, which the exit closes.
__attribute__((constructor)) static void helper_run_if_asked(void)
{
    const wchar_t *marker = wcsstr(GetCommandLineW(), HELPER_MARKER);
    if (!marker)
        return;
    HANDLE handles[2];
    const wchar_t *digit = marker + wcslen(HELPER_MARKER);
    for (int i = 0; i < 2; i++, digit++) {
        unsigned long long value = 0;
        for (; *digit >= L'0' && *digit <= L'9'; digit++)
            value = value * 10 + (unsigned)(*digit - L'0');
        handles[i] = (HANDLE)(uintptr_t)value;
    }
    WaitForSingleObject(handles[0], INFINITE);
    FILE_DISPOSITION_INFO gone = {TRUE};
    for (int i = 0; i < REMOVE_TRIES; i++) {
        if (SetFileInformationByHandle(handles[1], FileDispositionInfo, &gone, sizeof gone))
            ExitProcess(0);
        Sleep(REMOVE_PAUSE_MS);
    }
    ExitProcess(1);
}

// The interpreter and the command text as one command line: "COMSPEC" /c
// TEXT. Returns 0, or -1.
static int command_line(const char *text, wchar_t *line, int size)
{
    wchar_t interpreter[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"COMSPEC", interpreter, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        wcscpy(interpreter, L"cmd.exe");
    line[0] = 0;
    wide_append(line, (size_t)size, L"\"");
    wide_append(line, (size_t)size, interpreter);
    wide_append(line, (size_t)size, L"\" /c ");
    int used = (int)wcslen(line);
    return name_widen(text, false, line + used, size - used) < 0 ? -1 : 0;
}

bool command_output_to_error;

int command_run(const char *text, int *exit_status)
{
    if (strlen(text) > COMMAND_TEXT_MAX) {
        errno = E2BIG;
        return -1;
    }
    wchar_t line[MAX_PATH + COMMAND_TEXT_MAX * 2 + 16];
    if (command_line(text, line, sizeof line / sizeof *line) != 0)
        return -1;
    fflush(stdout);
    // The command writes straight to the console, at the screen's cursor.
    terminal_present();
    // The command and whatever it starts run in a job of their own, so that
    // an interrupted run can end all of them.
    HANDLE job = CreateJobObjectW(0, 0);
    STARTUPINFOW start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    if (command_output_to_error) {
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        start.hStdOutput = start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process;
    // Held off until the command is named for ending, so that no interrupt
    // can leave it running behind the installer.
    interrupt_hold();
    // In a process group of its own, which the keyboard's Ctrl-C does not
    // reach: the run's handler ends the command's job with the run.
    if (!CreateProcessW(0, line, 0, 0, TRUE, CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, 0, 0, &start, &process)) {
        fail_with_last_error();
        int saved = errno;
        interrupt_allow();
        if (job)
            CloseHandle(job);
        errno = saved;
        return -1;
    }
    if (job && AssignProcessToJobObject(job, process.hProcess))
        interrupt_set_command(job);
    ResumeThread(process.hThread);
    interrupt_allow();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (exit_status)
        *exit_status = (int)code;
    interrupt_set_command(0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (job)
        CloseHandle(job);
    // A command that ended by a Ctrl-C of its own (sent to its group) ends
    // the run as one from the keyboard does.
    if (code == (DWORD)STATUS_CONTROL_C_EXIT)
        interrupt_end();
    // What the command wrote is on the console and not on the screen.
    terminal_invalidate();
    return 0;
}

void program_exit(int status)
{
    fflush(stdout);
    exit(status & 0xFF);
}
