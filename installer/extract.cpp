// Entry extraction: what each record that the walk carries out does on disk.
// What could not be laid down is noted as a failure and the walk goes on;
// only a content that could not be read ends it. Contents are read by their
// offset in the package, through the package reader.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <errno.h>
#include <string.h>

enum {
    ACCESS_REPLACE = FILE_ACCESS_BINARY | FILE_ACCESS_TRUNCATE | FILE_ACCESS_CREATE | FILE_ACCESS_WRITE,
    ACCESS_KEEP = FILE_ACCESS_BINARY | FILE_ACCESS_CREATE | FILE_ACCESS_WRITE,
    ATTRIBUTE_MASK = 0xFFFC,  // read-only and hidden cleared, all else kept
};

int clear_read_only_hidden(const char *path)
{
    // Writing back bits that are already clear, or those of a missing path,
    // changes nothing, so it is not asked for.
    int attributes = file_get_attributes(path);
    if (attributes >= 0 && (attributes & ~ATTRIBUTE_MASK & 0xFFFF))
        file_set_attributes(path, attributes & ATTRIBUTE_MASK);
    return attributes;
}

void skip_content(InstallState *state)
{
    state->position += state->record.kind == PKG_FILE ? (int64_t)state->record.size : 0;
    redraw_progress(state->position, state->installer_length);
}

int64_t copy_content(InstallState *state)
{
    int64_t written = 0;
    for (;;) {
        int64_t request = state->remaining_count >= COPY_BUFFER_SIZE ? (int64_t)COPY_BUFFER_SIZE : state->remaining_count;
        state->remaining_count -= request;
        if (read_package_content(&state->reader, state->position, state->copy_buffer, request) != 0) {
            state->content_read_failed = true;
            state->read_errno = state->reader.read_errno;
            return written;
        }
        state->position += request;
        redraw_progress(state->position, state->installer_length);
        if (request > 0 && state->target_file >= 0) {
            int64_t put = file_write(state->target_file, state->copy_buffer, request);
            if (put != request && state->write_errno == 0)
                state->write_errno = errno ? errno : ENOSPC;
            if (put > 0)
                written += put;
        }
        // The loop ends on the count read, never on the count written.
        if (request != COPY_BUFFER_SIZE)
            return written;
    }
}

// The target path of the current record, or the failure noted when there is
// none. Returns 0 when the path may be used.
static int target_path_usable(InstallState *state, char *path)
{
    int fault = target_path(&state->walk, state->record.name, path);
    if (fault == PATH_USABLE)
        return 0;
    spell_target_path(&state->walk, state->record.name, path);
    record_failure(state, path, FAILURE_PATH, 0, fault);
    return -1;
}

void apply_dir(InstallState *state)
{
    show_status("Creating directory: %s", state->record.name);
    // The step has made it the target directory whether or not it can be
    // made, so later files of a refused or failed directory go nowhere else.
    char path[TARGET_PATH_SIZE];
    int fault = normalize_package_path(state->record.name, path);
    if (fault != PATH_USABLE) {
        record_failure(state, state->record.name, FAILURE_PATH, 0, fault);
        return;
    }
    if (dir_create(path) == 0)
        return;
    int saved_errno = errno;
    PathFacts facts;
    // An existing directory is the normal case for "." and for updates.
    if (path_get_facts(path, &facts) != 0 || !facts.is_directory)
        record_failure(state, path, FAILURE_DIRECTORY_MISSING, saved_errno);
}

void apply_file(InstallState *state)
{
    show_status("Unpacking: %s", state->record.name);
    char path[TARGET_PATH_SIZE];
    if (target_path_usable(state, path) != 0) {
        skip_content(state);
        return;
    }
    // Interrupted half-way, the file goes for the same reason as a short one.
    // A file that the open makes or truncates is named for that before the
    // open, so that no signal finds it made and not yet named; one that keep
    // mode may keep is named once it is known not to be kept.
    bool named_before;
    if (state->walk.replace_mode) {
        named_before = true;
        interrupt_remove_path(INTERRUPT_SLOT_TARGET, path);
        // Most files are new, and a file made new has no attributes to
        // clear: only when that open fails is the path looked at.
        state->target_file = file_open(path, ACCESS_REPLACE | FILE_ACCESS_EXCLUSIVE, FILE_PERMISSION_READ_WRITE);
        if (state->target_file < 0) {
            clear_read_only_hidden(path);
            state->target_file = file_open(path, ACCESS_REPLACE, FILE_PERMISSION_READ_WRITE);
        }
    } else {
        named_before = clear_read_only_hidden(path) < 0;
        if (named_before)
            interrupt_remove_path(INTERRUPT_SLOT_TARGET, path);
        state->target_file = file_open(path, ACCESS_KEEP, FILE_PERMISSION_READ_WRITE);
    }
    int open_errno = errno;
    bool opened = state->target_file >= 0;
    if (!opened)
        interrupt_remove_path(INTERRUPT_SLOT_TARGET, 0);
    // Opened with truncation, a file in replace mode is empty: its length
    // need not be asked.
    int64_t existing_length = state->walk.replace_mode ? 0 : file_length(state->target_file);
    if (keeps_existing_file(&state->walk, existing_length)) {
        // Named only when it was absent: with content now, it was made by
        // someone else meanwhile, and it is theirs.
        interrupt_remove_path(INTERRUPT_SLOT_TARGET, 0);
        file_close(state->target_file);
        state->target_file = -1;
        skip_content(state);
        return;
    }
    if (opened && !named_before)
        interrupt_remove_path(INTERRUPT_SLOT_TARGET, path);
    state->remaining_count = state->record.size;
    state->write_errno = 0;
    copy_content(state);
    bool incomplete = state->content_read_failed || state->write_errno != 0;
    if (!incomplete)
        file_set_stamp(state->target_file, state->record.date, state->record.time);
    file_close(state->target_file);
    state->target_file = -1;
    // A file that could not be laid down in full is not left behind: a later
    // run would take it for installed, since keep mode keeps a file with
    // content and a short "CONFIG.DAT" would make the run an update.
    if (opened && incomplete)
        file_delete(path);
    interrupt_remove_path(INTERRUPT_SLOT_TARGET, 0);
    if (state->content_read_failed)
        record_failure(state, path, FAILURE_CONTENT_READ, state->read_errno);
    else if (!opened)
        record_failure(state, path, FAILURE_OPEN, open_errno);
    else if (state->write_errno)
        record_failure(state, path, FAILURE_WRITE_SHORT, state->write_errno);
}

void apply_touch(InstallState *state)
{
    char path[TARGET_PATH_SIZE];
    if (target_path_usable(state, path) != 0)
        return;
    clear_read_only_hidden(path);
    state->target_file = file_open(path, ACCESS_KEEP, FILE_PERMISSION_READ_WRITE);
    if (state->target_file < 0) {
        record_failure(state, path, FAILURE_OPEN, errno);
        return;
    }
    file_set_stamp(state->target_file, state->record.date, state->record.time);
    file_close(state->target_file);
    state->target_file = -1;
}

void apply_delete(InstallState *state)
{
    char path[TARGET_PATH_SIZE];
    int fault = normalize_package_path(state->record.name, path);
    if (fault != PATH_USABLE) {
        record_failure(state, state->record.name, FAILURE_PATH, 0, fault);
        return;
    }
    // An absent or read-only file is the package's business, not a failure.
    file_delete(path);
}

void apply_exec(InstallState *state)
{
    show_status("Executing: %s", state->record.name);
    begin_command_output();
    int started = command_run(state->record.name);
    int saved_errno = errno;
    end_command_output();
    if (started != 0)
        record_failure(state, state->record.name, FAILURE_COMMAND_START, saved_errno);
}
