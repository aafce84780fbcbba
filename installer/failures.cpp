// The record of what a run could not lay down, kept as path, cause and errno
// at the point of failure and turned into text once, at the end of the run.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Failures kept for the report; past this only the count grows, so a full
// disk under a large package cannot exhaust memory.
enum { FAILURES_KEPT_MAX = 10000 };

void record_failure(InstallState *state, const char *path, int cause, int saved_errno)
{
    state->failure_count++;
    if (state->failures_kept == state->failures_capacity) {
        if (state->failures_capacity >= FAILURES_KEPT_MAX)
            return;
        int64_t capacity = state->failures_capacity ? state->failures_capacity * 2 : 16;
        if (capacity > FAILURES_KEPT_MAX)
            capacity = FAILURES_KEPT_MAX;
        void *grown = realloc(state->failures, (size_t)capacity * sizeof *state->failures);
        if (!grown)
            return;
        state->failures = (InstallFailure *)grown;
        state->failures_capacity = capacity;
    }
    InstallFailure *failure = &state->failures[state->failures_kept++];
    text_copy(failure->path, sizeof failure->path, path);
    for (char *c = failure->path; *c; c++)
        if (*c == '\\')
            *c = '/';
    failure->cause = cause;
    failure->saved_errno = saved_errno;
}

static const char *describe_cause(int cause)
{
    switch (cause) {
    case FAILURE_DIRECTORY_MISSING:
        return "the directory could not be made";
    case FAILURE_OPEN:
        return "the file could not be opened for writing";
    case FAILURE_WRITE_SHORT:
        return "the file could not be written in full";
    case FAILURE_CONTENT_SHORT:
        return "the installer ends inside this file's content";
    case FAILURE_CONTENT_READ:
        return "this file's content could not be read from the installer";
    case FAILURE_COMMAND_START:
        return "the command could not be started";
    case FAILURE_PATH_REFUSED:
        return "refused: the path leaves the installation directory";
    case FAILURE_NO_TARGET_DIRECTORY:
        return "refused: no directory was named before this file";
    default:
        return "failed";
    }
}

// Standard error is unbuffered: each line goes out in one piece.
enum { REPORT_LINE = 256 };

void report_failures(const InstallState *state)
{
    char line[REPORT_LINE];
    for (int64_t i = 0; i < state->failures_kept; i++) {
        const InstallFailure *failure = &state->failures[i];
        text_copy(line, sizeof line, "vemo-install: ");
        text_append(line, sizeof line, failure->path);
        text_append(line, sizeof line, ": ");
        text_append(line, sizeof line, describe_cause(failure->cause));
        if (failure->saved_errno) {
            text_append(line, sizeof line, ": ");
            text_append(line, sizeof line, strerror(failure->saved_errno));
        }
        text_append(line, sizeof line, "\n");
        fputs(line, stderr);
    }
    if (state->failure_count > state->failures_kept) {
        char count[TEXT_DECIMAL_SIZE];
        text_decimal(state->failure_count - state->failures_kept, count);
        text_copy(line, sizeof line, "vemo-install: and ");
        text_append(line, sizeof line, count);
        text_append(line, sizeof line, " more item(s) failed\n");
        fputs(line, stderr);
    }
}
