// The benchmark's peak resident memory: runs a command as a traced child and,
// when its main thread stops on the way out, reads VmHWM while the process
// still has its memory map. The rusage figure that GNU time reports is no
// use for a small static program: it keeps the high-water mark of the forked
// copy of time itself from before the exec, a floor that hides the program.
//
//   peak_memory [-o FILE] [--] COMMAND [ARGS...]
//
// Prints the peak in KiB on standard error, or writes the bare number and a
// line end to FILE. Exits with the command's status (128 plus the signal
// that killed it); 126 or 127, as a shell would, when it cannot be run; 125
// when this helper fails, ptrace is refused, or the command ended with no
// figure to show.
//
// Only the main thread is traced: VmHWM is the whole process's, and threads
// that are not traced cannot stop and leave this waiting.
//
// Where memory was given back before the exit, the kernel keeps the mark
// from its per-CPU rss counters, so for a process of a few hundred KiB the
// figure moves in steps of some 128 KiB; above a few MiB that is noise.
#include "command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

void usage()
{
    fprintf(stderr, "usage: peak_memory [-o FILE] [--] COMMAND [ARGS...]\n");
}

// VmHWM in KiB from /proc/PID/status, or -1 when it cannot be read.
long read_peak_kib(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, file))
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = strtol(line + 6, 0, 10);
            break;
        }
    fclose(file);
    return kib;
}

// The child: waits until the parent has seized it, so that the exec and
// everything after it happen under the trace, then runs the command.
[[noreturn]] void run_child(int go, char **command)
{
    char byte;
    ssize_t got;
    do
        got = read(go, &byte, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1)
        _exit(EXIT_OWN_FAILURE);  // the parent could not trace it
    close(go);
    exec_command("peak_memory", command);
}

bool is_stop_signal(int signal)
{
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *output;
    int first = read_command_options(argc, argv, 0, 0, &output);
    if (first < 0) {
        usage();
        return EXIT_OWN_FAILURE;
    }

    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        perror("peak_memory: pipe");
        return EXIT_OWN_FAILURE;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("peak_memory: fork");
        return EXIT_OWN_FAILURE;
    }
    if (child == 0) {
        close(go[1]);
        run_child(go[0], argv + first);
    }
    close(go[0]);

    // EXITKILL: a helper that dies takes the command with it rather than
    // leaving it running untraced.
    long options = PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, child, 0, (void *)options) != 0) {
        int error = errno;
        close(go[1]);  // the child reads no byte and leaves without running
        waitpid(child, 0, 0);
        fprintf(stderr, "peak_memory: ptrace is not permitted here: %s\n", strerror(error));
        return EXIT_OWN_FAILURE;
    }
    if (write(go[1], "g", 1) != 1) {
        perror("peak_memory: write");
        kill(child, SIGKILL);
        waitpid(child, 0, 0);
        return EXIT_OWN_FAILURE;
    }
    close(go[1]);

    // Ctrl-C at the terminal reaches the command too; this waits for it to
    // go rather than dying before it.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);

    bool execed = false;
    long peak = -1;
    int status;
    for (;;) {
        if (waitpid(child, &status, 0) < 0) {
            if (errno == EINTR)
                continue;
            perror("peak_memory: waitpid");
            return EXIT_OWN_FAILURE;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (!WIFSTOPPED(status))
            continue;
        int event = status >> 16;
        int signal_number = WSTOPSIG(status);
        int deliver = 0;
        if (event == PTRACE_EVENT_EXEC) {
            execed = true;
        } else if (event == PTRACE_EVENT_EXIT) {
            // Before the exec the memory is a copy of this helper's.
            if (execed)
                peak = read_peak_kib(child);
        } else if (event == PTRACE_EVENT_STOP) {
            // A group stop (SIGSTOP, Ctrl-Z): it stays stopped, as it would
            // untraced, until a SIGCONT.
            if (is_stop_signal(signal_number)) {
                ptrace(PTRACE_LISTEN, child, 0, 0);
                continue;
            }
        } else if (event == 0) {
            deliver = signal_number;  // an ordinary signal, passed on
        }
        // ESRCH here means it was killed meanwhile; the wait reports that.
        ptrace(PTRACE_CONT, child, 0, (void *)(long)deliver);
    }

    int child_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (peak < 0) {
        if (execed)
            fprintf(stderr, "peak_memory: %s ended without a figure for its memory\n", argv[first]);
        return child_exit != 0 ? child_exit : EXIT_OWN_FAILURE;
    }
    if (output) {
        FILE *file = fopen(output, "w");
        if (!file || fprintf(file, "%ld\n", peak) < 0 || fclose(file) != 0) {
            fprintf(stderr, "peak_memory: cannot write %s: %s\n", output, strerror(errno));
            return EXIT_OWN_FAILURE;
        }
    } else {
        fprintf(stderr, "peak_memory: %ld KiB\n", peak);
    }
    return child_exit;
}
