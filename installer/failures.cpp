// The record of what a run could not lay down, kept as path, cause and errno
// at the point of failure and turned into text once, at the end of the run.
#include "installer/install_state.h"

#include "platform/cp437.h"
#include "platform/platform.h"

#include <stdlib.h>
#include <string.h>

// Failures kept for the report; past this only the count grows, so a full
// disk under a large package cannot exhaust memory.
enum { FAILURES_KEPT_MAX = 10000 };

static const char *describe_failure_cause(int cause)
{
    switch (cause) {
    case FAILURE_DIRECTORY_MISSING:
        return "the directory could not be made";
    case FAILURE_OPEN:
        return "the file could not be opened for writing";
    case FAILURE_WRITE_SHORT:
        return "the file could not be written in full";
    case FAILURE_CONTENT_READ:
        return "this file's content could not be read from the installer; the installation stopped here";
    case FAILURE_PACKAGE_READ:
        return "the installer could not be read; the installation stopped at offset ";
    case FAILURE_COMMAND_START:
        return "the command could not be started";
    case FAILURE_PATH:
        return "refused";
    // Where no FIFO, device or socket can stand, nor a staged tree be
    // made (DOS), those causes never arise, and the build keeps no words
    // for them.
    case FAILURE_NOT_REGULAR:
        return PLATFORM_SPECIAL_ENTRIES
                   ? "something other than a regular file (a FIFO, a device or a socket) stands there"
                   : "failed";
    case FAILURE_PLACE:
        return "the whole file could not be put in place";
    case FAILURE_TREE_PLACE:
        return PLATFORM_STAGES_DIRS ? "the new directory could not be put in place whole" : "failed";
    default:
        return "failed";
    }
}

// Appends to the line what went wrong: the cause, and what tells more.
static void describe_failure(const InstallFailure *failure, char *line, size_t size)
{
    text_append(line, size, describe_failure_cause(failure->cause));
    if (failure->cause == FAILURE_PACKAGE_READ) {
        char offset[TEXT_DECIMAL_SIZE];
        text_decimal(failure->detail, offset);
        text_append(line, size, offset);
    }
    if (failure->cause == FAILURE_PATH) {
        text_append(line, size, ": ");
        text_append(line, size, describe_path_fault((int)failure->detail));
    }
    if (failure->saved_errno) {
        text_append(line, size, ": ");
        text_append(line, size, strerror(failure->saved_errno));
    } else if (failure->cause == FAILURE_CONTENT_READ || failure->cause == FAILURE_PACKAGE_READ) {
        // The package was found whole at the start.
        text_append(line, size, ": the installer file came short; was it changed during the run?");
    }
}

void note_failure(InstallState *state, const char *path, int cause, int saved_errno, FileOffset detail,
                  bool update_skips, FileOffset index)
{
    InstallFailure noted;
    // Usable paths come here normalised; a refused name comes as written.
    text_copy(noted.path, sizeof noted.path, path);
    noted.cause = cause;
    noted.saved_errno = saved_errno;
    noted.detail = detail;
#ifndef VEMO_DOS
    if (state->log >= 0) {
        char text[512] = "";
        describe_failure(&noted, text, sizeof text);
        log_outcome(state, "failed", index, "path", path, -1, text);
    }
#else
    (void)index;
#endif
    state->failure_count++;
    // An update lays down again what failed in a replace section, but
    // nothing of a keep section, nor anything behind a walk that stopped.
    if (update_skips || cause == FAILURE_CONTENT_READ || cause == FAILURE_PACKAGE_READ)
        state->unfinished_count++;
    if (state->failures_kept == state->failures_capacity) {
        if (state->failures_capacity >= FAILURES_KEPT_MAX)
            return;
        FileOffset capacity = state->failures_capacity ? state->failures_capacity * 2 : 16;
        if (capacity > FAILURES_KEPT_MAX)
            capacity = FAILURES_KEPT_MAX;
        // Grown by hand: realloc would bring a large allocator path into the
        // stub for one list.
        InstallFailure *grown = (InstallFailure *)malloc((size_t)capacity * sizeof *state->failures);
        if (!grown)
            return;
        if (state->failures_kept > 0)
            memcpy(grown, state->failures, (size_t)state->failures_kept * sizeof *state->failures);
        free(state->failures);
        state->failures = grown;
        state->failures_capacity = capacity;
    }
    state->failures[state->failures_kept++] = noted;
}


// Standard error is unbuffered: each line goes out in one piece.
// The installer's own path, named by a failed header read, may be long.
enum { REPORT_LINE = 4352 };

void report_failures(const InstallState *state)
{
    char line[REPORT_LINE];
    for (FileOffset i = 0; i < state->failures_kept; i++) {
        const InstallFailure *failure = &state->failures[i];
        // Shown as the screen shows names: no byte of one reaches the
        // terminal as a control.
        char shown[REPORT_LINE / 2];
        if (failure->cause == FAILURE_PACKAGE_READ)
            system_text_render(state->installer_path, shown, sizeof shown);
        else
            cp437_render(failure->path, shown, sizeof shown);
        text_join(line, sizeof line, "vemo-install: ", shown, ": ", nullptr);
        describe_failure(failure, line, sizeof line);
        text_append(line, sizeof line, "\n");
        stream_print(STREAM_ERROR, line);
    }
    if (state->failure_count > state->failures_kept) {
        char count[TEXT_DECIMAL_SIZE];
        text_decimal(state->failure_count - state->failures_kept, count);
        text_join(line, sizeof line, "vemo-install: and ", count, " more item(s) failed\n", nullptr);
        stream_print(STREAM_ERROR, line);
    }
}
