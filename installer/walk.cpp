// The walk: every record in package order on one thread, through the step,
// the one barrier where it waits for the files in flight, and what the
// record does on disk. What could not be laid down is noted as a failure and
// the walk goes on; only a content that could not be read ends it. Files go
// to the pool (installer/pool.h), which writes them.
#include "installer/install_state.h"

#include "platform/platform.h"
#include "screen/screen.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

void skip_content(InstallState *state)
{
    state->position += state->record.kind == PKG_FILE ? (FileOffset)state->record.size : 0;
    show_walk_progress(state);
}

void record_failure(InstallState *state, const char *path, int cause, int saved_errno, FileOffset detail)
{
    // Failures come out in package order, whichever thread met them first;
    // behind a content that could not be read, none is named.
    settle_files(state);
    if (state->content_read_failed)
        return;
    note_failure(state, path, cause, saved_errno, detail, update_skips_record(&state->walk, &state->record),
                 state->record_index);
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

// Notes why a directory on the way to path could not be opened.
static void note_unopened(InstallState *state, const char *path, int cause, int saved_errno)
{
    if (PLATFORM_SPECIAL_ENTRIES && saved_errno == ELOOP)
        record_failure(state, path, FAILURE_PATH, 0, PATH_FOREIGN_LINK);
    else
        record_failure(state, path, cause, saved_errno);
}

void forget_target_directory(InstallState *state)
{
    if (state->target_dir >= 0)
        release_dir(state, state->target_dir);
    state->target_dir = -1;
    state->target_dir_path[0] = '\0';
    state->target_dir_staged = false;
}

// Which directory the handle is, for telling files in flight apart. Where
// the system cannot tell, the handle stands for it, and the files in flight
// are settled first, so that none of them is in another directory.
static void identify_dir(InstallState *state, int dir, uint64_t identity[2])
{
    if (!PLATFORM_ONE_THREAD && state->pool.writers > 0 && dir_identity(dir, identity) == 0)
        return;
    settle_files(state);
    identity[0] = UINT64_MAX;
    identity[1] = (uint64_t)dir;
}

// Removes the temporaries that a killed run left in a directory that the
// run is to write into, whichever files it writes there: a run on one
// thread makes new files without a name, so it would never meet them.
// Found there, this run's own, of files in flight, are let finish first.
static void sweep_temporaries(InstallState *state, int dir)
{
    if (dir_find_prefixed(dir, TEMPORARY_PREFIX, false) <= 0)
        return;
    settle_files(state);
    dir_find_prefixed(dir, TEMPORARY_PREFIX, true);
}

// The handle on the target directory, kept open for all of its files.
// Returns it, or -1 after noting the failure of the file at path.
static int target_dir_handle(InstallState *state, const char *path)
{
    char directory[TARGET_PATH_SIZE];
    normalize_package_path(state->walk.target_directory, directory);
    if (state->target_dir >= 0 && strcmp(directory, state->target_dir_path) == 0)
        return state->target_dir;
    forget_target_directory(state);
    // Files in flight in many directories would hold a handle on each, and
    // the writers need handles of their own.
    if (state->pool.dirs_held >= state->pool.dirs_held_max)
        settle_files(state);
    state->target_dir = stage_open_dir(state, directory, &state->target_dir_staged);
    // What files in flight lay down may be what stands in the way.
    if (state->target_dir < 0 && settle_files(state))
        state->target_dir = stage_open_dir(state, directory, &state->target_dir_staged);
    if (state->target_dir < 0) {
        note_unopened(state, path, FAILURE_OPEN, errno);
        return -1;
    }
    state->pool.dirs_held++;
    identify_dir(state, state->target_dir, state->target_dir_identity);
    // A staged directory is this run's own, new: nothing was left in it.
    if (!state->target_dir_staged)
        sweep_temporaries(state, state->target_dir);
    text_copy(state->target_dir_path, sizeof state->target_dir_path, directory);
    return state->target_dir;
}

// Splits a normalised path into the directory that holds its last level
// ("." when there is none) and that level.
static const char *path_split(const char *path, char *directory)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        text_copy(directory, TARGET_PATH_SIZE, ".");
        return path;
    }
    size_t length = (size_t)(slash - path);
    memcpy(directory, path, length);
    directory[length] = '\0';
    return slash + 1;
}

// Finds where a directory record makes its directory: the handle on the
// directory that holds it, in target, which keeps dir -1 when there is
// nothing to make or a failure was noted.
static void find_dir_target(InstallState *state, RecordTarget *target)
{
    show_status("Creating directory: %s", state->record.name);
    // The step has made it the target directory whether or not it can be
    // made, so later files of a refused or failed directory go nowhere else.
    forget_target_directory(state);
    char parent_path[TARGET_PATH_SIZE];
    int fault = normalize_package_path(state->record.name, target->path);
    if (fault != PATH_USABLE) {
        record_failure(state, state->record.name, FAILURE_PATH, 0, fault);
        return;
    }
    // The current directory is there already, and so is the top of the
    // tree being built.
    if (strcmp(target->path, ".") == 0 || stage_holds(state, target->path)) {
        log_event(state, "kept", state->record_index, target->path);
        return;
    }
    target->name = path_split(target->path, parent_path);
    int parent = stage_open_dir(state, parent_path, &target->staged);
    if (parent < 0 && settle_files(state))
        parent = stage_open_dir(state, parent_path, &target->staged);
    if (parent < 0) {
        note_unopened(state, target->path, FAILURE_DIRECTORY_MISSING, errno);
        return;
    }
    target->dir = parent;
    target->owns_dir = true;
    // Only a file in flight could be in its way.
    if (state->pool.retired < state->pool.submitted)
        identify_dir(state, parent, target->dir_identity);
}

void apply_dir(InstallState *state, const RecordTarget *target)
{
    if (target->dir < 0)
        return;
    // A new directory is built apart, and put in place once whole.
    if (stage_begin(state, target))
        return;
    const char *event = "made";
    if (dir_create_at(target->dir, target->name) != 0) {
        int saved_errno = errno;
        PathFacts facts;
        // An existing directory is the normal case for updates; a link to
        // one counts when dir_open would follow it.
        bool there = entry_get_facts(target->dir, target->name, &facts) == 0 && facts.is_directory;
        event = there ? "kept" : 0;
        if (!there && PLATFORM_SPECIAL_ENTRIES && facts.is_link)
            record_failure(state, target->path, FAILURE_PATH, 0, PATH_FOREIGN_LINK);
        else if (!there)
            record_failure(state, target->path, FAILURE_DIRECTORY_MISSING, saved_errno);
    }
    if (event)
        log_event(state, event, state->record_index, target->path);
}

// Finds where a file or an empty-file record lays its file down: the
// handle on the target directory, kept open for all of its files, in
// target, which keeps dir -1 after a failure was noted.
static void find_file_target(InstallState *state, RecordTarget *target)
{
    if (state->record.kind == PKG_FILE)
        show_status("Unpacking: %s", state->record.name);
    target->name = state->record.name;
    if (target_path_usable(state, target->path) != 0) {
        target->usable = false;
        return;
    }
    target->dir = target_dir_handle(state, target->path);
    target->staged = state->target_dir_staged;
    target->dir_identity[0] = state->target_dir_identity[0];
    target->dir_identity[1] = state->target_dir_identity[1];
}

void find_record_target(InstallState *state, int action, RecordTarget *target)
{
    memset(target, 0, sizeof *target);
    target->usable = true;
    target->dir = -1;
    if (action == ACTION_APPLY_DIR)
        find_dir_target(state, target);
    else if (action == ACTION_APPLY_FILE || action == ACTION_APPLY_TOUCH)
        find_file_target(state, target);
}

void release_record_target(RecordTarget *target)
{
    if (target->owns_dir)
        dir_close(target->dir);
    target->dir = -1;
    target->owns_dir = false;
}

void apply_file(InstallState *state, const RecordTarget *target)
{
    bool empty_record = state->record.kind == PKG_TOUCH;
    if (!target->usable) {
        if (!empty_record)
            skip_content(state);
        return;
    }
    // A file's content is still read without its directory, by a job
    // without one; an empty file has nothing to read.
    if (empty_record && target->dir < 0)
        return;
    FileJob *job = take_file_job(state);
    job->record = state->record;
    if (RUN_OPTIONS)
        job->index = state->record_index;
    // Whatever its size field says, an empty file has no content.
    if (empty_record)
        job->record.size = 0;
    job->content_offset = state->position;
    job->dir = target->dir;
    job->dir_identity[0] = target->dir_identity[0];
    job->dir_identity[1] = target->dir_identity[1];
    job->staged = target->staged;
    job->walk = state->walk;
    text_copy(job->path, sizeof job->path, target->path);
    state->position += (FileOffset)job->record.size;
    submit_file(state);
}

void apply_delete(InstallState *state)
{
    char path[TARGET_PATH_SIZE], directory[TARGET_PATH_SIZE];
    int fault = normalize_package_path(state->record.name, path);
    if (fault != PATH_USABLE) {
        record_failure(state, state->record.name, FAILURE_PATH, 0, fault);
        return;
    }
    const char *name = path_split(path, directory);
    int dir = dir_open(directory);
    if (dir < 0 && PLATFORM_SPECIAL_ENTRIES && errno == ELOOP) {
        record_failure(state, path, FAILURE_PATH, 0, PATH_FOREIGN_LINK);
        return;
    }
    // An absent or read-only file is the package's business, not a failure,
    // and so is a directory that is not there, which holds nothing to delete.
    PathFacts facts;
    int check;
    // Why it stays, or 0 once deleted.
    int refused = dir < 0                                    ? errno
                  : entry_get_facts(dir, name, &facts) != 0  ? errno
                  : (check = file_check_delete(&facts)) != 0 ? check
                  : file_delete_at(dir, name) != 0           ? errno
                                                             : 0;
    if (dir >= 0)
        dir_close(dir);
    if (RUN_OPTIONS)
        log_outcome(state, refused == 0 ? "deleted" : refused == ENOENT || refused == ENOTDIR ? "absent" : "kept",
                    state->record_index, "path", path, -1, refused ? strerror(refused) : 0);
}

void apply_exec(InstallState *state)
{
    show_status("Executing: %s", state->record.name);
    begin_command_output();
    int exit_status = 0;
    int started = command_run(state->record.name, RUN_OPTIONS ? &exit_status : 0);
    int saved_errno = errno;
    end_command_output();
    // The command may have changed what the target directory's path names,
    // and taken space.
    forget_target_directory(state);
    check_room_left(state);
    if (started != 0)
        record_failure(state, state->record.name, FAILURE_COMMAND_START, saved_errno);
    else
        log_outcome(state, "ran", state->record_index, "command", state->record.name, exit_status, 0);
}

// Whether the action waits until every file before it is written, the one
// place where the walk lets the files in flight catch up: a command and a
// deletion act on what the files laid down, an empty file looks at what
// stands at its name, the files after a mode record must not be laid down
// before those before it, and a file or a directory of the name of a file
// in flight in the same directory must come after that file.
static bool waits_for_files(const InstallState *state, int action, const RecordTarget *target)
{
    switch (action) {
    case ACTION_SET_KEEP:
    case ACTION_SET_REPLACE:
    case ACTION_APPLY_DELETE:
    case ACTION_APPLY_EXEC:
    case ACTION_APPLY_TOUCH:
        return true;
    case ACTION_APPLY_DIR:
    case ACTION_APPLY_FILE:
        return target->dir >= 0 && file_in_flight(state, target->dir_identity, target->name);
    default:
        return false;
    }
}

// The records in order, until the end of the package or a content that
// could not be read.
static void walk_package(InstallState *state)
{
    PackageEntry entry;
    int fault, got;
    while ((got = next_package_entry(&state->reader, &entry, &fault)) == 1) {
        state->record = entry.record;
        state->position = entry.content_offset;
        state->record_index += RUN_OPTIONS;
        // The step has already switched the mode and set the target directory.
        int action = step_record(&state->walk, &state->record);
        stage_follow(state, action);
        RecordTarget target;
        find_record_target(state, action, &target);
        if (waits_for_files(state, action, &target))
            settle_files(state);
        // A file before it whose content could not be read ends the walk
        // here: nothing behind it is acted on.
        if (state->content_read_failed) {
            release_record_target(&target);
            return;
        }
        switch (action) {
        case ACTION_APPLY_DIR:
            apply_dir(state, &target);
            break;
        case ACTION_SKIP_DIR:
            show_walk_progress(state);
            break;
        case ACTION_SET_KEEP:
        case ACTION_SET_REPLACE:
            break;
        case ACTION_APPLY_DELETE:
            apply_delete(state);
            break;
        case ACTION_APPLY_FILE:
        case ACTION_APPLY_TOUCH:
            apply_file(state, &target);
            break;
        case ACTION_SKIP_FILE:
            skip_content(state);
            break;
        case ACTION_APPLY_EXEC:
            apply_exec(state);
            break;
        default:
            break;
        }
        release_record_target(&target);
        stage_settle(state);
        // The file's failure names the cause; nothing behind a content that
        // could not be read is trusted, nor read.
        if (state->content_read_failed)
            return;
        report_record(state, action);
    }
    // The package was found whole before the walk, so a header that cannot
    // be read now is a fault, never the end of the package.
    if (got < 0)
        record_failure(state, state->installer_path, FAILURE_PACKAGE_READ, state->reader.read_errno,
                       state->reader.offset);
}

void walk_records(InstallState *state)
{
    walk_package(state);
    stage_finish(state);
}
