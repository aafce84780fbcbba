// The options in front of a bench helper's command, and its exec.
#include "command.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Scans the leading options and returns the command's index, which callers add to argv to form the
// null-terminated vector that exec_command hands to execvp.
int read_command_options(int argc, char **argv, const char *flag, bool *flag_given, const char **output)
{
    *output = 0;
    if (flag_given)
        *flag_given = false;
    int first = 1;
    while (first < argc && argv[first][0] == '-') {
        if (strcmp(argv[first], "--") == 0) {
            first++;
            break;
        }
        if (flag && strcmp(argv[first], flag) == 0) {
            *flag_given = true;
            first++;
            continue;
        }
        // With -o as the last word this test fails, and the scan ends in -1.
        if (strcmp(argv[first], "-o") == 0 && first + 1 < argc) {
            *output = argv[first + 1];
            first += 2;
            continue;
        }
        return -1;
    }
    return first < argc ? first : -1;
}

void exec_command(const char *helper, char **command)
{
    execvp(command[0], command);
    // Saved at once, since fprintf may change errno before the exit status is chosen from it.
    int error = errno;
    fprintf(stderr, "%s: cannot run %s: %s\n", helper, command[0], strerror(error));
    _exit(error == ENOENT ? EXIT_CANNOT_RUN : 126);
}
