// The install run: the state of one run, the walk over the records and the
// operations that carry them out (installer/walk.cpp), and the failure
// report. The file writers that the walk hands files to are
// installer/pool.h; the screen that the run reports to is screen/screen.h.
#ifndef VEMO_INSTALL_STATE_H
#define VEMO_INSTALL_STATE_H

#include "installer/pool.h"
#include "package/package.h"
#include "platform/platform.h"

#include <stdint.h>

enum {
    COPY_WINDOW = PLATFORM_COPY_WINDOW,  // what a content moves in at a time: whole pages
};

// The file whose presence at start makes a run an update installation.
#define UPDATE_MARKER "CONFIG.DAT"
// Laid down by a fresh installation before its first record and removed
// when it completes: while it is there, every run is a fresh installation,
// so a run that was cut short is completed by the next.
#define PROGRESS_MARKER PACKAGE_PROGRESS_MARKER
// A file is written under this prefix to its name, in its own directory,
// and renamed into place only when it is whole.
#define TEMPORARY_PREFIX PACKAGE_TEMPORARY_PREFIX
// Held open, with an exclusive lock, by a run while it changes the
// directory, so that a second run there does not start.
#define LOCK_FILE PACKAGE_LOCK_FILE

// Exit statuses of the installer.
enum {
    EXIT_COMPLETE = 0,
    EXIT_INCOMPLETE = 1,  // something could not be laid down, or no run here at all; installer kept
    EXIT_DAMAGED = 2,     // the package does not tile; nothing was done
    EXIT_NO_SPACE = 3,    // the package cannot fit; nothing was done
    EXIT_LOCKED = 4,      // another run holds the directory's lock; nothing was done
    EXIT_PLACE = 5,       // --target or --log names what cannot be used; nothing was done
    EXIT_USAGE = 64,      // an option the installer does not know, or two that contradict; nothing was done
    EXIT_INTERRUPTED = PLATFORM_EXIT_INTERRUPTED,  // Windows, DOS: an interrupt ended the run; installer kept
    EXIT_NO_SELF = 255,   // the installer's own file could not be opened; nothing was done
    EXIT_NO_MEMORY = 255, // not enough memory to start the run; nothing was done
};

// Why an item could not be laid down.
enum FailureCause {
    FAILURE_NONE = 0,
    FAILURE_DIRECTORY_MISSING,  // a directory record left no directory
    FAILURE_OPEN,               // the target could not be opened
    FAILURE_WRITE_SHORT,        // the target took fewer bytes than its content
    FAILURE_CONTENT_READ,       // the content could not be read: the walk ends
    FAILURE_PACKAGE_READ,       // a record header could not be read: the walk ends
    FAILURE_COMMAND_START,      // the command interpreter could not start
    FAILURE_PATH,               // the name cannot be used as a path
    FAILURE_NOT_REGULAR,        // a FIFO, device or socket stands at the target
    FAILURE_PLACE,              // the whole file could not be renamed into place
    FAILURE_TREE_PLACE,         // a staged directory, or some of it, could not be moved into place
};

struct InstallFailure {
    char path[TARGET_PATH_SIZE];
    int cause;         // a FailureCause
    int saved_errno;   // errno at the failing call, 0 when none applies
    FileOffset detail; // FAILURE_PATH: the PathFault; FAILURE_PACKAGE_READ: the offset
};

enum {
    STAGED_TREES = 64,  // new directories staged at once at most
};

// A new directory built under the staging directory, with everything in it.
struct StagedTree {
    char path[TARGET_PATH_SIZE];  // its normalised path in place
    uint32_t number;              // its name in the staging directory
    int64_t files_end;            // closed: the files before this count are its own or earlier ones; else INT64_MAX
    bool replace_mode;            // the mode it was made in
    bool update_skips;            // an update installation would skip its record
    FileOffset index;             // its record's number
};

// The staged new directories of a run (installer/stage.cpp).
struct StageState {
    bool usable;                  // a new directory may be staged
    int top;                      // a handle on the current directory, which holds the staging directory; or -1
    int dir;                      // a handle on the staging directory, or -1 before it is made
    uint64_t device;              // the staging directory's filesystem: only there can a tree be moved in
    uint32_t made;                // trees staged so far
    StagedTree trees[STAGED_TREES];  // a ring, the oldest first
    int first, count;
    bool open;                    // the newest takes the records that fall inside it
};

// How a run shows what it does: the screen's last words come with an even
// kind.
enum ProgressKind {
    PROGRESS_SCREEN = 0,  // the screen, on the controlling terminal when there is one
    PROGRESS_QUIET,       // nothing on standard output
    PROGRESS_PLAIN,       // a line of text for each record, on standard output
    PROGRESS_JSON,        // a JSON object for each record, on standard output
};

// Whether the stub takes the options of a run: DOS keeps its bare command
// line.
#ifdef VEMO_DOS
enum { RUN_OPTIONS = 0 };
#else
enum { RUN_OPTIONS = 1 };
#endif

// What the command line asks of a run.
struct RunOptions {
    const char *target;    // the directory to install into (made when missing), or null for the current one
    const char *log_path;  // the file that the run's actions are appended to, or null
    int progress;          // a ProgressKind
    bool keep_installer;   // a complete run keeps the installer
    int log;               // the log, opened by run_in_place: a handle, or -1
};

// Output that could not be written, and is not tried again.
enum { LOST_PROGRESS = 1, LOST_LOG = 2 };

// The state of one run.
struct InstallState {
    WalkState walk;                 // the mode, the kind of installation, the target directory
    int target_dir;                 // a handle on the target directory, or -1
    char target_dir_path[TARGET_PATH_SIZE];  // the normalised path it is open for
    uint64_t target_dir_identity[2];
    bool target_dir_staged;         // the target directory is in a staged tree
    StageState stage;
    unsigned char *copy_buffer;     // COPY_WINDOW bytes
    FileWriter writer;              // the walk's own
    FilePool pool;
    PackageRecord record;
    PackageReader reader;           // over the installer file: its handle and its length
    FileOffset position;            // the next package byte that the walk reads
    const char *installer_path;
    bool content_read_failed;       // a content read failed or came short: the walk ends
    FileOffset failure_count;       // every failure, whether kept below or not
    FileOffset unfinished_count;    // failures that only a fresh run mends: a keep section's, or a stopped walk
    InstallFailure *failures;       // the first failures, for the report
    FileOffset failures_kept;
    FileOffset failures_capacity;
    int progress;                   // a ProgressKind
    int log;                        // the log's handle, or -1
    const char *log_path;
    bool keep_installer;
    bool installer_deleted;
    int lost;                       // LOST_ bits, shared with the writers
    FileOffset record_index;           // the current record's number, from 1
    FileOffset records;                // the package's records
};

// The install run: lays down the package of the installer file at the path
// in the current directory, and once complete deletes the installer under
// started_path, the name it was started by (the file itself or a link to
// it), or under installer_path when that is null. On a terminal, the screen
// shows on the controlling terminal, if any, and the terminal is given back
// at the end; else the screen is kept in memory only. Returns the exit
// status.
// The options, when given, choose the directory, the progress and the log
// (the screen then only with PROGRESS_SCREEN), and whether the installer
// stays.
int run_install(const char *installer_path, const char *started_path = 0, bool on_terminal = false,
                const RunOptions *options = 0);
// The install run where the options put it (installer/place.cpp): in the
// directory of --target, made when missing, with the log of --log open,
// each path counting from the current directory. The installer stays
// when it lies elsewhere. Returns the exit status, EXIT_PLACE when either
// cannot be used.
int run_in_place(const char *installer_path, const char *started_path, RunOptions *options);
// The stub's command line: help, version, a check or a listing of the
// installer file at the path, which install nothing, or the options of a
// run, in run (not on DOS); usage on standard error for anything else. Returns the exit
// status, or -1 when the run is to go on.
int run_options(int argc, char **argv, const char *installer_path, RunOptions *run);

// Sets up a state for a run: replace mode, a fresh installation, no target
// directory, no files open.
void init_install_state(InstallState *state);
// What the current directory holds at start, which makes the run a fresh
// or an update installation, or keeps it from starting.
enum InstallationFound {
    FOUND_NO_CONFIG = 0,    // no CONFIG.DAT: fresh
    FOUND_CONFIG_NOT_FILE,  // CONFIG.DAT is a directory, FIFO, device or socket: fresh
    FOUND_UNFINISHED,       // the marker of a fresh installation cut short: fresh again
    FOUND_CONFIG,           // a regular CONFIG.DAT and no marker: an update
    FOUND_MARKER_TAKEN,     // no regular file at the marker's name: refused
    FOUND_MARKER_UNSEEN,    // the marker's name cannot be looked at: refused
};

struct InstallationProbe {
    int found;          // an InstallationFound
    bool update;        // an update installation
    bool refused;       // the run cannot tell fresh from update, so it does not start
    PathFacts marker;   // what stands at the marker's name
    int saved_errno;    // FOUND_MARKER_UNSEEN: why
};

// Looks at the current directory as a run does before it starts: the
// marker's name first, then CONFIG.DAT. Fills the probe.
void probe_installation(InstallationProbe *probe);
// Why a run there is fresh or an update, or why it refuses to start (after
// what stands at the marker's name, or its errno), as a clause that the run
// and vemopkg plan both say.
const char *describe_installation(const InstallationProbe *probe);
// What stands at one of the installer's own names that is no regular file:
// "a directory", "a link", or "a FIFO, a device or a socket".
const char *describe_reserved_entry(const PathFacts *facts);

// What a run in the current directory would need beyond what is there.
struct SpaceNeed {
    int64_t bytes;    // the most it holds at any moment, in whole blocks
    FileOffset entries; // the files and directories it makes
    FileOffset files;   // the files with content that it writes
};

// Walks the package with the reader (which stands at the first record
// before and after) as the run would, with files rounded up to the block
// size. Looking at the disk makes it exact; without, it also counts kept
// files and entries already there, which costs no system call. Returns 0,
// or -1 when the package could not be read (the reader's read_errno).
// Given a layout from open_package_layout, the walk is the tiling check as
// well, and returns what close_package_layout returns.
int measure_space_need(PackageReader *reader, bool update_installation, FileOffset block_size, bool look_at_disk,
                       SpaceNeed *need, PackageLayout *layout = 0);

// The length of the file that keep mode weighs at a target: a regular
// file's, or that of the file which a link that may be followed names (the
// operator's own, kept elsewhere in the directory or on a data disk); 0 for
// anything else, a dangling link included, which a file replaces.
FileOffset existing_file_length(const PathFacts *facts);
// Whether what stands at a target lets a file be laid down there: nothing,
// a regular file, or a link (replaced by the file, unless keep mode keeps
// the file it names). Returns FAILURE_NONE, or FAILURE_OPEN with EISDIR in
// saved_errno for a directory, FAILURE_NOT_REGULAR with 0 for a FIFO, a
// device or a socket.
int check_target_shape(const PathFacts *facts, int *saved_errno);

// Where the current record acts: found by the walk before the record waits
// for the files in flight or acts.
struct RecordTarget {
    bool usable;                   // false: its path was refused, and the failure noted
    char path[TARGET_PATH_SIZE];   // the normalised path, for the report
    int dir;                       // the directory that holds its entry, or -1: nothing to do there
    bool owns_dir;                 // dir is the record's own, closed with the target
    uint64_t dir_identity[2];      // which directory that is, with files in flight
    const char *name;              // the entry's name in dir
    bool staged;                   // dir is in a staged tree
};

// Finds where the action of the state's current record acts: the
// directory of a file or an empty file, opened as the target directory, or
// the parent of a directory. A failure to find it is noted, and leaves
// nothing to do.
void find_record_target(InstallState *state, int action, RecordTarget *target);
void release_record_target(RecordTarget *target);
// The walk: every record of the package in order, through the step, the
// wait for the files in flight where the record needs them written, and
// the record's action; run by run_with_writers on the walk's thread.
void walk_records(InstallState *state);

// Entry extraction, each for the state's current record at its target. An
// empty-file record is laid down as a file of no content.
void apply_dir(InstallState *state, const RecordTarget *target);
void apply_file(InstallState *state, const RecordTarget *target);
void apply_delete(InstallState *state);
void apply_exec(InstallState *state);
// Closes the handle on the target directory, so that the next file opens it
// anew: a command or a directory record may have changed what the path names.
void forget_target_directory(InstallState *state);
void skip_content(InstallState *state);

// Staged new directories (installer/stage.cpp). Prepares the run's
// staging, under the lock (locked) only: the staging directory that a killed
// or interrupted run left is removed.
void stage_prepare(InstallState *state, bool locked);
// Before the record of the action finds its target: a record outside the
// tree being built closes it, and every staged tree that the record must
// see in place is put in place first (for a command, a deletion or a mode
// record: all of them).
void stage_follow(InstallState *state, int action);
// Opens the directory at a normalised path as dir_open does, or in the tree
// being built when the path falls inside it (staged set). Returns the
// handle, or -1 with errno.
int stage_open_dir(InstallState *state, const char *path, bool *staged);
// Whether the path is the top of the tree being built: made already.
bool stage_holds(const InstallState *state, const char *path);
// Makes the new directory of the directory record at its target as the top
// of a staged tree, where it does not exist and staging can be done.
// Returns whether it did; if not, the directory is made in place.
bool stage_begin(InstallState *state, const RecordTarget *target);
// After a record: puts in place the closed trees whose files are all done.
void stage_settle(InstallState *state);
// At the end of the walk: every tree in place, the staging directory gone.
void stage_finish(InstallState *state);

// Notes an item of the current record that could not be laid down, after
// the failures of every file before it; nothing once one of those files
// could not be read.
void record_failure(InstallState *state, const char *path, int cause, int saved_errno, FileOffset detail = 0);
// The same, where every file before it is known to be done; update_skips
// tells whether an update installation would skip its record (one of a
// keep section), so that only a fresh installation lays it down.
void note_failure(InstallState *state, const char *path, int cause, int saved_errno, FileOffset detail,
                  bool update_skips, FileOffset index);
// Says on standard error that the run does not start, for what stands at
// name (one of the installer's own names, or a path on the command line,
// shown as it is): what is wrong there, and why that keeps the run from
// starting. Returns the status.
int refuse_start(const char *name, const char *what, const char *why, int status);
// Writes one line a failure to standard error.
void report_failures(const InstallState *state);

// What the run did, for scripts (installer/progress.cpp). Each is a line
// written whole as it happens; one that cannot be written stops that
// output, which standard error then says once, and the run goes on.
#ifdef VEMO_DOS
// DOS takes no option: the screen says it all.
inline void report_record(InstallState *, int) {}
inline void log_event(InstallState *, const char *, FileOffset, const char *) {}
inline void log_outcome(InstallState *, const char *, FileOffset, const char *, const char *, int, const char *) {}
#else
// The line on standard output for the current record, which the walk has
// carried out with the action of step_record, as the state's progress asks.
void report_record(InstallState *state, int action);
// Appends an event to the log, when there is one, with the record's index
// (when above 0), the text (code page 437) under the key, the exit status
// (when not negative) and the cause (when given): what came of the record
// at a "path", the "command" that "ran", the run's "start" and "end".
void log_outcome(InstallState *state, const char *event, FileOffset index, const char *key, const char *text,
                 int exit_status, const char *cause);
// What came of the record of the index at the path: "made", "replaced",
// "kept" (there already, or not deleted: the cause says why), "stamped",
// "skipped" (an update's keep section), "deleted" or "absent" (nothing
// there to delete); a mode record's is "mode".
// A file that writer threads laid down and took away again, for want of
// space, is made again later or fails: its last event is what came of it.
void log_event(InstallState *state, const char *event, FileOffset index, const char *path);
#endif

#endif
