// Process services: the program's own path, memory, running a command
// through the command interpreter, and the exit status.
#include "platform/platform.h"

#include "platform/cp437.h"
#include "platform/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

const char *program_path(void)
{
    static char path[PATH_MAX];
    static bool known = false;
    if (!known) {
        ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        path[length > 0 ? length : 0] = '\0';
        known = true;
    }
    return path;
}

// The file that program_open opened last, as it was then: the one that
// program_delete may remove, whatever stands at its path by the end.
static struct stat opened_file;
static bool opened_known = false;

int program_open(const char *path)
{
    int handle;
    do
        handle = open(path, O_RDONLY | O_CLOEXEC);
    while (handle < 0 && errno == EINTR);
    struct stat status;
    if (handle >= 0 && fstat(handle, &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            close(handle);
            errno = EISDIR;
            return -1;
        }
        opened_file = status;
        opened_known = true;
    }
    return handle;
}

// Whether the path, links followed, leads to the file of the status.
static bool path_leads_to(const char *path, const struct stat *file)
{
    struct stat found;
    return stat(path, &found) == 0 && found.st_dev == file->st_dev && found.st_ino == file->st_ino;
}

const char *program_started_path(const char *argv0)
{
    // What argv[0] says is only a claim: a name counts when it leads to the
    // very file that runs.
    static char path[PATH_MAX];
    struct stat running;
    if (!argv0 || !*argv0 || strlen(argv0) >= sizeof path ||
        (stat("/proc/self/exe", &running) != 0 && stat(program_path(), &running) != 0))
        return program_path();
    if (strchr(argv0, '/'))
        return path_leads_to(argv0, &running) ? argv0 : program_path();
    // A bare name was looked up along PATH, as a shell looks it up (an empty
    // entry is the current directory), or, given to the system as it is,
    // found in the current directory.
    const char *search = getenv("PATH");
    for (const char *entry = search; entry;) {
        size_t length = strcspn(entry, ":");
        if (length + 1 + strlen(argv0) < sizeof path) {
            memcpy(path, entry, length);
            path[length] = '\0';
            if (length > 0)
                text_append(path, sizeof path, "/");
            text_append(path, sizeof path, argv0);
            if (path_leads_to(path, &running))
                return path;
        }
        entry = entry[length] == ':' ? entry + length + 1 : 0;
    }
    return path_leads_to(argv0, &running) ? argv0 : program_path();
}

int program_delete(const char *started_path, const char *opened_path)
{
    // Never anything but the installer: the name must still lead to the
    // file that was opened, whatever changed in the directory meanwhile.
    // The path it was opened by is no proof of that: a new installer
    // renamed over it (downloaded again while this one ran) is another file.
    struct stat opened = opened_file;
    if (!opened_known && stat(opened_path, &opened) != 0)
        return -1;
    if (!path_leads_to(started_path, &opened)) {
        errno = ENOENT;
        return -1;
    }
    // The entry itself goes: a link, never what it names. On POSIX a
    // read-only file is removed as any other, so nothing is changed first.
    return unlink(started_path) == 0 ? 0 : -1;
}

void *memory_allocate(unsigned long bytes)
{
    return malloc(bytes);
}

// Gives the terminal's foreground to a process group, if the installer
// holds it. A background group may not, so SIGTTOU is held off meanwhile.
static void foreground_give(int terminal, pid_t group)
{
    if (terminal < 0)
        return;
    sigset_t stop, saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    sigprocmask(SIG_BLOCK, &stop, &saved);
    tcsetpgrp(terminal, group);
    sigprocmask(SIG_SETMASK, &saved, 0);
}

// Reports to the parent, through the close-on-exec pipe, why exec failed.
static void child_report(int pipe_out, int error)
{
    ssize_t ignored = write(pipe_out, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

bool command_output_to_error;

int command_run(const char *package_text, int *exit_status)
{
    if (strlen(package_text) > COMMAND_TEXT_MAX) {
        errno = E2BIG;
        return -1;
    }
    // Code page 437, as the package's names, which the command may name:
    // in UTF-8, as they were made.
    char text[COMMAND_TEXT_MAX * 3 + 1];
    cp437_to_utf8(package_text, false, text, sizeof text);
    const char *interpreter = getenv("COMSPEC");
    if (!interpreter || !*interpreter)
        interpreter = "/bin/sh";
    // The command writes straight to the terminal, at the screen's cursor.
    terminal_present();

    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0)
        return -1;

    // The command runs in a process group of its own, so that the run can
    // end all of it; it gets the terminal's foreground, as a shell gives a
    // job, so that the keyboard's Ctrl-C reaches it. Unlike system(), the
    // installer does not ignore the interrupt meanwhile: the keyboard's
    // reaches only the command's group, and one sent to the installer (to
    // its group, where no terminal sends any) ends the command and the run.
    int terminal = terminal_descriptor();
    if (terminal >= 0 && tcgetpgrp(terminal) != getpgrp())
        terminal = -1;
    // Held off until the child is named for ending, so that no interrupt
    // can leave it running behind the installer.
    interrupt_hold();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        foreground_give(terminal, getpid());
        // The command gets the signals as the installer got them.
        interrupt_release();
        interrupt_allow();
        // The installer ignores a file-size limit's signal and a closed
        // pipe's; the command gets the usual ones.
        signal(SIGXFSZ, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        close(status_pipe[0]);
        if (command_output_to_error)
            dup2(2, 1);
        char *const arguments[] = {(char *)interpreter, (char *)"-c", text, 0};
        execv(interpreter, arguments);
        child_report(status_pipe[1], errno);
    }
    int result = -1;
    int saved_errno = errno;
    if (child > 0) {
        setpgid(child, child);
        foreground_give(terminal, child);
        interrupt_end_command(child);
    }
    interrupt_allow();
    if (child > 0) {
        close(status_pipe[1]);
        status_pipe[1] = -1;
        int exec_error = 0;
        ssize_t got;
        do
            got = read(status_pipe[0], &exec_error, sizeof exec_error);
        while (got < 0 && errno == EINTR);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        interrupt_end_command(0);
        foreground_give(terminal, getpgrp());
        // Ctrl-C or Ctrl-\ that ended the command was meant for the whole
        // run, as shells and make take it: the run ends by it too.
        if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
            interrupt_end_run(WTERMSIG(status));
        if (got == (ssize_t)sizeof exec_error)
            saved_errno = exec_error;
        else
            result = 0;
        if (exit_status)
            *exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        // What the command wrote is on the terminal and not on the screen.
        terminal_invalidate();
    }
    close(status_pipe[0]);
    if (status_pipe[1] >= 0)
        close(status_pipe[1]);
    errno = saved_errno;
    return result;
}

void program_exit(int status)
{
    exit(status & 0xFF);
}
