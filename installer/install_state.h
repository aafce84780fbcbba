// The install run and entry extraction: the state of one run, the decision
// that each record gets, the operations that carry records out, and the
// failure report. The screen that the run reports to is screen/screen.h.
#ifndef VEMO_INSTALL_STATE_H
#define VEMO_INSTALL_STATE_H

#include "package/package.h"
#include "platform/platform.h"

#include <stdint.h>

enum {
    COPY_CHUNK = 12574,        // the bar is redrawn at every chunk of a content
    COPY_WINDOW = 1 << 18,     // what a content moves in at a time: whole pages
    WRITER_WINDOW = 1 << 17,   // the same for each file writer thread
    COPY_STEP = 1 << 20,       // what a content copied in the system moves in at a time
    TARGET_PATH_SIZE = PACKAGE_PATH_SIZE,
    FILE_WRITERS_MAX = 16,     // file writer threads at most
    FILE_JOBS = 2048,          // files in flight at most
    SMALL_UNITS_AT_ONCE = 8,   // units of several files written at once at most
    UNIT_FILES = 64,           // small files of one directory that one writer takes at once
    UNIT_BYTES = 1 << 20,      // the content beyond which a unit takes no more files
    DIRS_HELD_MAX = 64,        // directory handles that files in flight hold at most
    HANDLES_KEPT = 16,         // handles left for the standard streams, the installer and the walk's own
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

// What an interrupted run removes: the file that each thread is writing,
// the walk's in slot 0 and each writer's in the slot after its number.
// The lock file has the slot after every writer's.
enum { INTERRUPT_SLOT_TARGET = 0, INTERRUPT_SLOT_LOCK = FILE_WRITERS_MAX + 1 };

// Exit statuses of the installer.
enum {
    EXIT_COMPLETE = 0,
    EXIT_INCOMPLETE = 1,  // something could not be laid down, or no run here at all; installer kept
    EXIT_DAMAGED = 2,     // the package does not tile; nothing was done
    EXIT_NO_SPACE = 3,    // the package cannot fit; nothing was done
    EXIT_LOCKED = 4,      // another run holds the directory's lock; nothing was done
    EXIT_USAGE = 64,      // an option the installer does not know; nothing was done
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
};

struct InstallFailure {
    char path[TARGET_PATH_SIZE];
    int cause;         // a FailureCause
    int saved_errno;   // errno at the failing call, 0 when none applies
    int64_t detail;    // FAILURE_PATH: the PathFault; FAILURE_PACKAGE_READ: the offset
};

// One file to lay down: what the walk decided, and what came of it.
struct FileJob {
    int64_t number;                  // its place in package order among the files
    PackageRecord record;
    int64_t content_offset;
    int dir;                         // the target directory's handle, owned by the walk
    uint64_t dir_identity[2];        // which directory that is
    WalkState walk;                  // the mode and the kind of installation for it
    bool close_dir;                  // the walk closes dir once this job is done
    char path[TARGET_PATH_SIZE];     // the target path, for the report
    int unit_length;                 // on a unit's first job: its jobs
    bool unit_taken;                 // on a unit's first job: a thread writes it
    // What came of it.
    int64_t done_bytes;              // content copied so far, for the bar
    bool finished;
    int cause;                       // a FailureCause
    int saved_errno;
    bool read_failed;                // the content could not be read (saved_errno says why): the walk ends
    bool redo;                       // held back, or failed for space beside other files: the walk writes it again
    bool placed_new;                 // put in place where nothing stood
};

// What one thread lays files down with.
struct FileWriter {
    unsigned char *window;
    int64_t window_size;
    PackageReader *reader;           // the walk's, through which every content byte comes
    bool reads_block;                // the walk's own writer: contents at hand in the reader's block come from there
    int slot;                        // its interrupt removal slot
    struct FilePool *pool;           // the pool it writes for, when there are writer threads; or null when the
                                     // walk writes alone: then its copies move the bar, large contents are
                                     // copied in the system and new files are made without a name
    int64_t span_start, span_length; // a stretch of the package already in the window
};

// Files in flight: a ring of jobs in package order, handed to the writers
// in units, done in any order, and taken back by the walk in package order.
// Its counts only grow; a job's place in the ring is its count modulo the
// capacity. The counts and the finished flags are shared under work_lock.
struct FilePool {
    bool alone;                      // set before the run: no writer threads
    int64_t work_units;              // set before the run: about how many units the package makes
    int64_t need_bytes, need_entries;  // set before the run: what the whole package needs, counted roughly
    int writers;                     // writer threads; 0 when the walk writes alone
    FileJob *jobs;                   // capacity of them
    int64_t capacity;                // FILE_JOBS, or 1 for the walk alone
    int32_t *keys;                   // the jobs in flight by directory and name
    int64_t submitted, published, retired;
    int64_t claimed;                 // units before this one are taken; some after it may be
    int busy_dirs[FILE_WRITERS_MAX + 1];  // by thread (0 the walk): the directory it fills, or -1
    int64_t unit_start;              // the first job of the unit being filled
    int64_t unit_bytes;
    int64_t stop_after;              // no job past this one is written: its content could not be read
    int64_t alone_from;              // the walk writes alone from this job on: the first that failed for
                                     // space, or the next after a command that left too little room; or INT64_MAX
    bool drained;                    // since then the walk writes alone, every writer's unit done
    int64_t awaited;                 // the job that the waiting walk waits for
    int64_t dir_last_job;            // the last job for the walk's target directory, or -1
    int dirs_held;                   // directory handles open for the walk and files in flight
    int dirs_held_max;               // no more than this many, as the handle limit allows
    bool ending;                     // the walk is done: writers leave
    bool walk_waiting;               // the walk waits for a file to be done
    int64_t bar_position;            // the bar only grows
};

// The state of one run.
struct InstallState {
    WalkState walk;                 // the mode, the kind of installation, the target directory
    int target_dir;                 // a handle on the target directory, or -1
    char target_dir_path[TARGET_PATH_SIZE];  // the normalised path it is open for
    uint64_t target_dir_identity[2];
    unsigned char *copy_buffer;     // COPY_WINDOW bytes
    FileWriter writer;              // the walk's own
    FilePool pool;
    PackageRecord record;
    PackageReader reader;           // over the installer file: its handle and its length
    int64_t position;               // the next package byte that the walk reads
    const char *installer_path;
    bool content_read_failed;       // a content read failed or came short: the walk ends
    int64_t failure_count;          // every failure, whether kept below or not
    int64_t unfinished_count;       // failures that only a fresh run mends: a keep section's, or a stopped walk
    InstallFailure *failures;       // the first failures, for the report
    int64_t failures_kept;
    int64_t failures_capacity;
};

// The install run: lays down the package of the installer file at the path
// in the current directory, and once complete deletes the installer under
// started_path, the name it was started by (the file itself or a link to
// it), or under installer_path when that is null. On a terminal, the screen
// shows on the controlling terminal, if any, and the terminal is given back
// at the end; else the screen is kept in memory only. Returns the exit
// status.
int run_install(const char *installer_path, const char *started_path = 0, bool on_terminal = false);
// The stub's options (argc > 1): help, version, a check or a listing of the
// installer file at the path, or usage on standard error for anything
// else. Nothing is installed or drawn. Returns the exit status.
int run_options(int argc, char **argv, const char *installer_path);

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
    int64_t entries;  // the files and directories it makes
};

// Walks the package with the reader (which stands at the first record
// before and after) as the run would, with files rounded up to the block
// size. Looking at the disk makes it exact; without, it also counts kept
// files and entries already there, which costs no system call. Returns 0,
// or -1 when the package could not be read (the reader's read_errno).
// Given a layout from open_package_layout, the walk is the tiling check as
// well, and returns what close_package_layout returns.
int measure_space_need(PackageReader *reader, bool update_installation, int64_t block_size, bool look_at_disk,
                       SpaceNeed *need, PackageLayout *layout = 0);

// The length of the file that keep mode weighs at a target: a regular
// file's, or that of the file which a link that may be followed names (the
// operator's own, kept elsewhere in the directory or on a data disk); 0 for
// anything else, a dangling link included, which a file replaces.
int64_t existing_file_length(const PathFacts *facts);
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
};

// Finds where the action of the state's current record acts: the
// directory of a file or an empty file, opened as the target directory, or
// the parent of a directory. A failure to find it is noted, and leaves
// nothing to do.
void find_record_target(InstallState *state, int action, RecordTarget *target);
void release_record_target(RecordTarget *target);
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
// Lays the job's file down with the writer, and notes in the job what came
// of it.
void write_file(FileWriter *writer, FileJob *job);

// The pool of file writers. Starts the writers the machine and VEMO_THREADS
// allow, runs walk(state) on this thread, and returns when every file is
// done; without writers the walk writes each file itself.
void run_with_writers(InstallState *state, void (*walk)(InstallState *state));
// The job that the next file goes into, once there is room in the ring.
FileJob *take_file_job(InstallState *state);
// Hands the job from take_file_job to the writers.
void submit_file(InstallState *state);
// Waits until every file submitted is done and taken back, its failure
// noted in package order. Returns whether any was in flight.
bool settle_files(InstallState *state);
// Whether a file in flight has the name in the directory.
bool file_in_flight(const InstallState *state, const uint64_t dir_identity[2], const char *name);
// Whether the writer is not to write the job, or put it in place: it comes
// after a file whose content could not be read, or, written out of package
// order, after one that failed for space, and the walk writes it again.
bool file_held_back(const FileWriter *writer, const FileJob *job);
// Tells a walk that waits that the job's content has moved on.
void show_file_progress(FileWriter *writer, const FileJob *job);
// After a command, which may have taken space that the count at the start
// did not know of: once less is free than the whole package needs, the
// walk writes the rest alone, in package order, as one thread would.
void check_room_left(InstallState *state);
// Closes the directory handle once no file in flight uses it any more.
void release_dir(InstallState *state, int dir);
// Draws the bar at the walk's position, or behind it where files before
// that position are still being written.
void show_walk_progress(InstallState *state);

// Notes an item of the current record that could not be laid down, after
// the failures of every file before it; nothing once one of those files
// could not be read.
void record_failure(InstallState *state, const char *path, int cause, int saved_errno, int64_t detail = 0);
// The same, where every file before it is known to be done; update_skips
// tells whether an update installation would skip its record (one of a
// keep section), so that only a fresh installation lays it down.
void note_failure(InstallState *state, const char *path, int cause, int saved_errno, int64_t detail,
                  bool update_skips);
// Writes one line a failure to standard error.
void report_failures(const InstallState *state);

#endif
