// How the bench's helpers (peak_memory, pty_run) take the command they run:
// the options in front of it, and the exec in the child with the exit
// status a shell would give when it cannot be run.
#pragma once

const int EXIT_OWN_FAILURE = 125;  // the helper itself failed
const int EXIT_CANNOT_RUN = 127;   // no such command; 126 for any other reason

// Reads [FLAG] [-o FILE] [--] in front of the command, FLAG being the one
// option without a value that a helper takes (0 for none). Returns the index
// of the command in argv, with *output and *flag_given set; -1 when the
// options are wrong or no command follows them.
int read_command_options(int argc, char **argv, const char *flag, bool *flag_given, const char **output);

// Runs the command in place of the child; when it cannot be run, names it on
// standard error after the helper's name and ends the child with 126 or 127.
[[noreturn]] void exec_command(const char *helper, char **command);
