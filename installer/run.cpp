// The install run: from the installer's own file to the completion screen,
// in one forward pass over the package records.
#include "installer/install_state.h"

#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/terminal.h"
#include "screen/screen.h"

#include <errno.h>

#include <stdlib.h>
#include <string.h>

static const char NO_MEMORY_LINE[] = "Not enough memory to run the installer; nothing was installed.\n";

static bool space_fits(const SpaceNeed *need, const DiskSpace *space)
{
    return (space->bytes < 0 || need->bytes <= space->bytes) && (space->inodes < 0 || need->entries <= space->inodes);
}

// A damaged package, and one that cannot fit, are refused before the screen
// or the disk changes: better nothing than a half installation. Returns 0,
// or the exit status after saying why on standard error.
static int check_before_start(InstallState *state)
{
    PackageSource source = state->reader.source;
    DiskSpace space;
    dir_free_space(".", &space);
    // The space is counted roughly first, and exactly only when that does
    // not fit. The rough count walks every record, so it is the tiling
    // check too, and the package is read once for both.
    SpaceNeed need;
    bool update = state->walk.update_installation;
    PackageLayout layout;
    int checked = open_package_layout(&state->reader, &source, &layout);
    if (checked == 0)
        checked = measure_space_need(&state->reader, update, space.block_size, false, &need, &layout);
    // A package with an integrity block is checked byte for byte as well.
    if (checked == 0)
        checked = verify_package_block(&source, &layout);
    if (checked != 0 && layout.fault == PACKAGE_NO_MEMORY) {
        stream_print(STREAM_ERROR, NO_MEMORY_LINE);
        return EXIT_NO_MEMORY;
    }
    if (checked != 0 && layout.fault != PACKAGE_READ_FAILED) {
        stream_print(STREAM_ERROR, "This installer is damaged or incomplete; nothing was installed.\n");
        return EXIT_DAMAGED;
    }
    bool unread = checked != 0;
    if (!unread && !space_fits(&need, &space)) {
        unread = measure_space_need(&state->reader, update, space.block_size, true, &need) != 0;
        // The exact count is that of files written one at a time: writers
        // could hold several replaced files beside their new ones at once.
        state->pool.alone = true;
    }
    if (unread) {
        // Not damage: the medium or the system failed, and a rerun may pass.
        int read_errno = checked == 0 ? state->reader.read_errno : layout.read_errno;
        char line[256];
        text_join(line, sizeof line, "This installer could not be read (", describe_read_failure(read_errno),
                  "); nothing was installed.\n", nullptr);
        stream_print(STREAM_ERROR, line);
        return EXIT_DAMAGED;
    }
    if (RUN_OPTIONS)
        state->records = layout.records;
    // A writer thread costs more to start and end than writing a few files
    // or a MiB or two: a small package is not worth a thread for each
    // processor, or any, and no writer is started that would find no file.
    if (!PLATFORM_ONE_THREAD) {
        int64_t worth = need.entries / WRITER_ENTRIES + need.bytes / WRITER_BYTES;
        state->pool.work_units = worth < need.files ? worth : need.files;
        state->pool.need_bytes = need.bytes;
        state->pool.need_entries = need.entries;
    }
    bool no_bytes = space.bytes >= 0 && need.bytes > space.bytes;
    bool no_entries = space.inodes >= 0 && need.entries > space.inodes;
    if (no_bytes || no_entries) {
        char line[160], needed[TEXT_DECIMAL_SIZE], left[TEXT_DECIMAL_SIZE];
        text_decimal(no_bytes ? need.bytes : need.entries, needed);
        text_decimal(no_bytes ? space.bytes : space.inodes, left);
        text_join(line, sizeof line, no_bytes ? "Not enough disk space: " : "Not enough room for new files: ", needed,
                  no_bytes ? " bytes needed, " : " files and directories needed, ", left,
                  " free; nothing was installed.\n", nullptr);
        stream_print(STREAM_ERROR, line);
        return EXIT_NO_SPACE;
    }
    return 0;
}

int refuse_start(const char *name, const char *what, const char *why, int status)
{
    // A path from the command line, shown as every other name is: no byte
    // of it reaches the terminal as a control. DOS names only its own.
    char line[4352], shown[4096];
    text_join(line, sizeof line, "vemo-install: ", RUN_OPTIONS ? system_text_render(name, shown, sizeof shown) : name,
              ": ", what, "; ", why, "; nothing was installed.\n", nullptr);
    stream_print(STREAM_ERROR, line);
    return status;
}

static int refuse_own_name(const char *name, const char *what, const char *why)
{
    return refuse_start(name, what, why, EXIT_INCOMPLETE);
}

// Returns 0 when the probe lets the run start, else the exit status after
// saying why not.
static int refuse_probe(const InstallationProbe *probe)
{
    if (!probe->refused)
        return 0;
    char what[160];
    if (probe->found == FOUND_MARKER_UNSEEN) {
        text_join(what, sizeof what, "cannot be looked at: ", strerror(probe->saved_errno), nullptr);
    } else {
        text_join(what, sizeof what, describe_reserved_entry(&probe->marker), " stands there", nullptr);
    }
    return refuse_own_name(PROGRESS_MARKER, what, describe_installation(probe));
}

// Takes the lock that keeps a second run out of the directory while this
// one changes it. Returns 0 with the handle in lock (-1 where the directory
// takes no new file, so that no other run can make the lock either), or
// the exit status after saying why the run does not start.
static int take_lock(int here, int *lock)
{
    *lock = here >= 0 ? file_lock_at(here, LOCK_FILE) : -1;
    if (*lock >= 0 || here < 0)
        return 0;
    int saved_errno = errno;
    if (saved_errno == EWOULDBLOCK) {
        stream_print(STREAM_ERROR, "Another installer is running in this directory; nothing was installed. "
                                   "Run this one again once that one has ended.\n");
        return EXIT_LOCKED;
    }
    PathFacts facts;
    if (entry_get_facts(here, LOCK_FILE, &facts) == 0 && !facts.exists)
        return 0;
    const char *why = "the installer keeps this name for the lock that keeps two installers out of one directory";
    if (facts.exists && !facts.is_regular) {
        char what[64];
        text_join(what, sizeof what, describe_reserved_entry(&facts), " stands there", nullptr);
        return refuse_own_name(LOCK_FILE, what, why);
    }
    char what[160];
    text_join(what, sizeof what, "the lock cannot be taken: ", strerror(saved_errno), nullptr);
    return refuse_own_name(LOCK_FILE, what, why);
}

// Says why the installer's own file could not be opened, with errno.
static void report_no_self(const char *installer_path, int open_errno)
{
    char line[4352], shown[4096];
    if (!*installer_path) {
        stream_print(STREAM_ERROR, "This installer could not tell where its own file is; nothing was installed.\n");
        return;
    }
    text_join(line, sizeof line, "This installer could not open its own file ",
              system_text_render(installer_path, shown, sizeof shown), " (", strerror(open_errno),
              "); nothing was installed.\n", nullptr);
    stream_print(STREAM_ERROR, line);
}

// The run from its first check to its report, in a state that
// init_install_state set up. Whatever it ends with, release_run lets go of
// what the state holds. Returns the exit status.
static int run_in_state(InstallState *state, const char *installer_path, const char *started_path)
{
    state->installer_path = installer_path;
    state->copy_buffer = (unsigned char *)memory_allocate(COPY_WINDOW);
    if (!state->copy_buffer) {
        stream_print(STREAM_ERROR, NO_MEMORY_LINE);
        return EXIT_NO_MEMORY;
    }
    // Nothing is read or written where no product belongs.
    if (dir_check_current() != 0) {
        stream_print(STREAM_ERROR, "This installer is running in the Windows folder, where the system starts a "
                                   "program that it cannot start in its own folder (one whose path is too long); "
                                   "nothing was installed.\n");
        return EXIT_INCOMPLETE;
    }
    InstallationProbe probe;
    probe_installation(&probe);
    state->walk.update_installation = probe.update;
    // The reader holds the handle from here on.
    source_from_file(&state->reader.source, program_open(installer_path));
    if (state->reader.source.handle < 0) {
        report_no_self(installer_path, errno);
        return EXIT_NO_SELF;
    }

    int refused = refuse_probe(&probe);
    if (refused == 0)
        refused = check_before_start(state);
    // Nothing is changed before the lock is held; what the directory holds
    // is looked at again under it, since a run that ended meanwhile may
    // have completed it.
    int here = -1, lock = -1;
    if (refused == 0) {
        here = dir_open(".");
        refused = take_lock(here, &lock);
    }
    if (refused == 0 && lock >= 0) {
        probe_installation(&probe);
        state->walk.update_installation = probe.update;
        refused = refuse_probe(&probe);
    }
    if (refused != 0) {
        if (lock >= 0)
            file_unlock_at(here, LOCK_FILE, lock);
        if (here >= 0)
            dir_close(here);
        return refused;
    }
    // Ended by a signal, the run lets its lock go with its file.
    if (lock >= 0)
        interrupt_remove_entry(INTERRUPT_SLOT_LOCK, here, LOCK_FILE);

    advise_package_sequential(&state->reader);
    hide_cursor();
    draw_start_screen();
    // Cut short however it may be, a fresh installation stays fresh for the
    // next run while its marker is there.
    if (!state->walk.update_installation && here >= 0) {
        int marker = file_create_at(here, PROGRESS_MARKER);
        if (marker >= 0)
            file_close(marker);
    }
    // Only a run that holds the lock may take what stands in the staging
    // directory for a dead run's.
    stage_prepare(state, lock >= 0);
    log_outcome(state, "start", 0, "installation", state->walk.update_installation ? "update" : "fresh", -1, 0);
    run_with_writers(state, walk_records);
    forget_target_directory(state);

    file_close(state->reader.source.handle);
    source_from_file(&state->reader.source, -1);
    // Once the whole package is walked and every item of its keep sections
    // is in place, a fresh installation is one no more: what failed in a
    // replace section, an update lays down again. Else it keeps its
    // marker, so that the next run lays down what is missing. The marker
    // goes before the installer does: killed between the two, the installer
    // is still there to run again as an update.
    if (!state->walk.update_installation && state->unfinished_count == 0 && here >= 0)
        file_delete_at(here, PROGRESS_MARKER);
    // The directory is done with: the installer's own file is the last that
    // goes, and a kill after that leaves no lock file behind.
    if (lock >= 0) {
        interrupt_remove_entry(INTERRUPT_SLOT_LOCK, -1, 0);
        file_unlock_at(here, LOCK_FILE, lock);
    }
    if (here >= 0)
        dir_close(here);
    // An incomplete run keeps the installer, so the user can run it again.
    int kept_errno = 0;
    if (state->failure_count == 0 && !(RUN_OPTIONS && state->keep_installer)) {
        if (program_delete(started_path, installer_path) != 0)
            kept_errno = errno ? errno : EACCES;
        state->installer_deleted = RUN_OPTIONS && kept_errno == 0;
    }
    // Progress lines end with the screen's last words, on a line of their
    // own; JSON lines and a quiet run say nothing more.
    if (!RUN_OPTIONS || state->progress % 2 == PROGRESS_SCREEN)
        show_completion(state->failure_count);
    if (RUN_OPTIONS && state->progress == PROGRESS_PLAIN)
        stdout_write("\n");
    restore_cursor();
    report_failures(state);
    // Complete all the same; only the installer stays behind.
    if (kept_errno != 0) {
        char line[4352], shown[4096];
        text_join(line, sizeof line, "vemo-install: ", system_text_render(started_path, shown, sizeof shown),
                  ": the installer could not be deleted: ", strerror(kept_errno), "\n", nullptr);
        stream_print(STREAM_ERROR, line);
    }
    return state->failure_count == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}

// Lets go of what a run's state holds, however far the run came: the
// installer's file, the copy buffer and the failures kept for the report.
static void release_run(InstallState *state)
{
    if (state->reader.source.handle >= 0)
        file_close(state->reader.source.handle);
    source_from_file(&state->reader.source, -1);
    free(state->copy_buffer);
    state->copy_buffer = 0;
    free(state->failures);
    state->failures = 0;
}

int run_install(const char *installer_path, const char *started_path, bool on_terminal, const RunOptions *options)
{
    RunOptions screen_only = {0, 0, PROGRESS_SCREEN, false, -1};
    if (!options)
        options = &screen_only;
    // Start-up is these steps in order, and the end of this function the one
    // way out, which undoes what they did however far they came: the
    // terminal is given back there, whatever the run ended with.
    if (on_terminal && (!RUN_OPTIONS || options->progress == PROGRESS_SCREEN))
        terminal_open();
    // The local time zone is read now, before the run takes its memory: the
    // C library would read it at the first stamp, and short of memory then
    // would stamp every file in UTC without a word.
    stamp_zone_load();
    // The state is large (the reader's block): neither on the stack nor in
    // the stub's image, which the system must find room for before main.
    InstallState *state = (InstallState *)memory_allocate(sizeof *state);
    int status = EXIT_NO_MEMORY;
    if (state) {
        init_install_state(state);
        if (RUN_OPTIONS) {
            state->progress = options->progress;
            state->log = options->log;
            state->log_path = options->log_path;
            state->keep_installer = options->keep_installer;
            // Standard output that a script reads carries the run's own
            // lines only.
            command_output_to_error = options->progress != PROGRESS_SCREEN;
        }
        status = run_in_state(state, installer_path, started_path ? started_path : installer_path);
        log_outcome(state, "end", 0, "installer", state->installer_deleted ? "deleted" : "kept", status, 0);
        release_run(state);
        free(state);
    } else {
        stream_print(STREAM_ERROR, NO_MEMORY_LINE);
    }
    terminal_close();
    return status;
}
