// The benchmark's terminal: runs a command on a pseudo-terminal of its own,
// 80x25, as the command's controlling terminal and its standard input,
// output and error, and reads everything the command writes as soon as it
// comes, the way a terminal emulator that keeps up would. With
// --no-terminal the command runs the same way in a session of its own with
// no terminal at all, so that the two differ by the terminal alone.
// `script` is no yardstick here: it starts the command through a shell and
// waits out a poll of 10 ms after the command has ended, and another on the
// end of its standard input.
//
//   pty_run [--no-terminal] [-o FILE] [--] COMMAND [ARGS...]
//
// Writes what the command wrote to the terminal to FILE (or drops it).
// Exits with the command's status (128 plus the signal that killed it);
// 126 or 127, as a shell would, when it cannot be run; 125 when this helper
// fails.
#include "command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

void usage()
{
    fprintf(stderr, "usage: pty_run [--no-terminal] [-o FILE] [--] COMMAND [ARGS...]\n");
}

// The child: a session of its own, with the terminal's far end (opened
// before the fork, so that the near end never reads as closed before the
// child holds it) as its controlling terminal and its three streams, or
// with /dev/null for them.
[[noreturn]] void run_child(int far_end, char **command)
{
    setsid();
    int streams = far_end >= 0 ? far_end : open("/dev/null", O_RDWR);
    if (streams < 0 || (far_end >= 0 && ioctl(streams, TIOCSCTTY, 0) != 0)) {
        fprintf(stderr, "pty_run: no terminal or /dev/null for the command: %s\n", strerror(errno));
        _exit(EXIT_OWN_FAILURE);
    }
    for (int stream = 0; stream < 3; stream++)
        dup2(streams, stream);
    if (streams > 2)
        close(streams);
    exec_command("pty_run", command);
}

// Reads the near end until every holder of the far end has closed it, or
// until the child has ended and nothing more is there (a process the
// command left behind may hold the far end open for ever). Returns 0, or -1
// when the output cannot be written.
int read_terminal(int near_end, pid_t child, FILE *output, int *status, bool *reaped)
{
    char buffer[65536];
    for (;;) {
        struct pollfd ready = {near_end, POLLIN, 0};
        int events = poll(&ready, 1, *reaped ? 0 : 100);
        if (events < 0 && errno == EINTR)
            continue;
        ssize_t got = events > 0 ? read(near_end, buffer, sizeof buffer) : 0;
        if (got < 0 && errno == EINTR)
            continue;
        if (got > 0) {
            if (output && fwrite(buffer, 1, (size_t)got, output) != (size_t)got)
                return -1;
            continue;
        }
        // EIO: the far end is closed by all; 0 events: quiet for now.
        if (events > 0 || *reaped)
            return 0;
        *reaped = waitpid(child, status, WNOHANG) == child;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const char *output_path;
    bool no_terminal;
    int first = read_command_options(argc, argv, "--no-terminal", &no_terminal, &output_path);
    if (first < 0) {
        usage();
        return EXIT_OWN_FAILURE;
    }
    bool terminal = !no_terminal;

    int near_end = -1, far_end = -1;
    if (terminal) {
        near_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char *name = near_end >= 0 && grantpt(near_end) == 0 && unlockpt(near_end) == 0 ? ptsname(near_end) : 0;
        if (name)
            far_end = open(name, O_RDWR | O_NOCTTY);
        if (far_end < 0) {
            perror("pty_run: no pseudo-terminal");
            return EXIT_OWN_FAILURE;
        }
        struct winsize size = {25, 80, 0, 0};
        ioctl(near_end, TIOCSWINSZ, &size);
    }
    FILE *output = 0;
    if (output_path && !(output = fopen(output_path, "we"))) {
        fprintf(stderr, "pty_run: cannot write %s: %s\n", output_path, strerror(errno));
        return EXIT_OWN_FAILURE;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("pty_run: fork");
        return EXIT_OWN_FAILURE;
    }
    if (child == 0)
        run_child(far_end, argv + first);
    if (far_end >= 0)
        close(far_end);

    // Ctrl-C at the terminal that runs this reaches the command's session
    // only through it: this waits for the command rather than dying first.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    int status = 0;
    bool reaped = false, written = true;
    if (terminal)
        written = read_terminal(near_end, child, output, &status, &reaped) == 0;
    while (!reaped) {
        pid_t ended = waitpid(child, &status, 0);
        if (ended < 0 && errno != EINTR) {
            perror("pty_run: waitpid");
            return EXIT_OWN_FAILURE;
        }
        reaped = ended == child;
    }
    if (output && fclose(output) != 0)
        written = false;
    if (!written) {
        fprintf(stderr, "pty_run: cannot write %s: %s\n", output_path, strerror(errno));
        return EXIT_OWN_FAILURE;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
