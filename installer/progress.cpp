// What the run does, for scripts and CI: a line on standard output for each
// record that the walk has carried out (text, or a JSON object), and each
// action with its outcome appended to the log as a JSON line, written as it
// happens, so that the log of a killed run shows how far it came. Each line
// goes out whole in one write; one that cannot be written stops that
// output, which standard error says, and the run goes on.
#include "installer/install_state.h"

#include "platform/cp437.h"
#include "platform/platform.h"

#include <errno.h>
#include <string.h>

// A line holds a few texts of at most SHOWN bytes, each escaped at most to
// twice its length: a command of COMMAND_TEXT_MAX code page 437 bytes, 3
// bytes each as glyphs, is the longest.
enum { SHOWN = 3 * COMMAND_TEXT_MAX + 1, LINE = 4 * SHOWN };

// What the plain line says the walk did, by StepAction, up to a "%s": the
// screen's own status texts where it has one.
static const char *const ACTION_TEXT[] = {
    "Creating directory: %s", "Skipping: ", "Keep mode", "Replace mode", "Deleting: ", "Unpacking: %s",
    "Skipping: ",             "Executing: %s", "Touching: ", "Skipping: ", "Passing over",
};

// Each put_ writes at the end of a line and returns the new end.
static char *put(char *at, const char *text)
{
    while (*text)
        *at++ = *text++;
    *at = '\0';
    return at;
}

static char *put_number(char *at, const char *key, FileOffset value)
{
    at = put(put(put(at, ",\""), key), "\":");
    return at + text_decimal(value, at);
}

// A JSON string of the characters that the screen shows for code page 437
// text (so no control), its quotes and backslashes escaped.
static char *put_text(char *at, const char *key, const char *text)
{
    char shown[SHOWN];
    cp437_render(text, shown, sizeof shown);
    at = put(put(put(at, ",\""), key), "\":\"");
    for (const char *from = shown; *from; from++) {
        if (*from == '"' || *from == '\\')
            *at++ = '\\';
        *at++ = *from;
    }
    return put(at, "\"");
}

// Ends the line, a JSON object when it starts with ',', and writes it to
// standard output or the log. The first that cannot be written stops that
// output, and says so.
static void line_write(InstallState *state, char *line, char *end, int lost)
{
    if (state->lost & lost)
        return;
    if (line[0] == ',') {
        line[0] = '{';
        *end++ = '}';
    }
    *end++ = '\n';
    FileOffset length = end - line;
    bool written = lost == LOST_LOG ? file_write(state->log, line, length) == length
                                    : stream_write(STREAM_OUTPUT, line, (size_t)length) == 0;
    int saved_errno = errno;
    // Of the threads that fail, the first says so.
    if (written || (__atomic_fetch_or(&state->lost, lost, __ATOMIC_RELAXED) & lost))
        return;
    put(put(put(put(put(line, "vemo-install: the "), lost == LOST_LOG ? "log" : "progress"), " could not be written on: "),
            strerror(saved_errno)),
        "; the run goes on without it\n");
    stream_print(STREAM_ERROR, line);
}

void report_record(InstallState *state, int action)
{
    const PackageRecord *record = &state->record;
    // A file is named as the records spell its path (PROG\VEMO.EXE), without
    // a target directory of "."; anything else by its record's name (a mode
    // record has none).
    char path[TARGET_PATH_SIZE], line[LINE];
    // Only a keep section of an update is passed over.
    bool skipped = action == ACTION_SKIP_DIR || action == ACTION_SKIP_FILE || action == ACTION_SKIP_TOUCH;
    bool mode = action == ACTION_SET_KEEP || action == ACTION_SET_REPLACE;
    const char *name = record->name;
    if (record->kind == PKG_FILE || record->kind == PKG_TOUCH) {
        spell_target_path(&state->walk, record->name, path);
        name = path[0] == '.' && path[1] == '\\' ? path + 2 : path;
    }
    // The log has a line for every record; these the walk logs nothing of.
    // A path is normalised there, as every record's.
    if (mode)
        log_outcome(state, "mode", state->record_index, "mode", action == ACTION_SET_KEEP ? "keep" : "replace", -1, 0);
    if (skipped)
        log_event(state, "skipped", state->record_index, normalize_package_path(name, line) == PATH_USABLE ? line : name);
    if (state->progress < PROGRESS_PLAIN)
        return;
    char *end;
    if (state->progress == PROGRESS_PLAIN) {
        end = line + text_decimal(state->record_index, line);
        end = put(end, "/");
        end += text_decimal(state->records, end);
        *end++ = ' ';
        for (const char *at = ACTION_TEXT[action]; *at && *at != '%'; at++)
            *end++ = *at;
        char shown[SHOWN];
        end = put(end, cp437_render(name, shown, sizeof shown));
    } else {
        char kind[PACKAGE_KIND_LABEL_SIZE];
        format_kind_label(record->kind, kind);
        end = put_number(line, "index", state->record_index);
        end = put_number(end, "records", state->records);
        end = put_text(put_text(end, "kind", kind), "name", name);
        if (skipped)
            end = put(end, ",\"skipped\":true");
        FileOffset start = state->reader.first_record;
        end = put_number(end, "bytes_done", state->position - start);
        end = put_number(end, "bytes_total", state->reader.end - start);
    }
    line_write(state, line, end, LOST_PROGRESS);
}

void log_outcome(InstallState *state, const char *event, FileOffset index, const char *key, const char *text,
                 int exit_status, const char *cause)
{
    if (state->log < 0)
        return;
    char line[LINE];
    char *end = put_text(line, "event", event);
    end = put_number(end, "index", index);
    end = put_text(end, key, text);
    if (exit_status >= 0)
        end = put_number(end, "exit_status", exit_status);
    if (cause)
        end = put_text(end, "cause", cause);
    line_write(state, line, end, LOST_LOG);
}

void log_event(InstallState *state, const char *event, FileOffset index, const char *path)
{
    log_outcome(state, event, index, "path", path, -1, 0);
}
