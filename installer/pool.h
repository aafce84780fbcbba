// The file writers: the jobs that the walk hands to them, what each thread
// writes with, the ring of files in flight, and the operations through
// which the walk submits files and waits for them (installer/pool.cpp), and
// the writing of one file (installer/extract.cpp).
#ifndef VEMO_POOL_H
#define VEMO_POOL_H

#include "package/package.h"
#include "platform/platform.h"

#include <stdint.h>

struct InstallState;

enum {
    COPY_CHUNK = 12574,        // the bar is redrawn at every chunk of a content
    WRITER_WINDOW = 1 << 17,   // what a content moves in at a time for each file writer thread
    TARGET_PATH_SIZE = PACKAGE_PATH_SIZE,
    FILE_WRITERS_MAX = 16,     // file writer threads at most
    FILE_JOBS = 4096,          // files in flight at most: 2048 (some 10 directories of 200 small files, each
                               // written a unit at a time) left writers idle while the oldest were taken back
    SMALL_UNITS_AT_ONCE = 8,   // units of several files written at once at most
    UNIT_FILES = 64,           // small files of one directory that one writer takes at once
    UNIT_BYTES = 1 << 20,      // the content beyond which a unit takes no more files
    WRITER_ENTRIES = 64,       // files and directories that make a writer thread worth starting
    WRITER_BYTES = 4 << 20,    // content that makes one worth starting
    DIRS_HELD_MAX = 64,        // directory handles that files in flight hold at most
    HANDLES_KEPT = 16,         // handles left for the standard streams, the installer and the walk's own
};

// What an interrupted run removes: the file that each thread is writing,
// the walk's in slot 0 and each writer's in the slot after its number.
// The lock file has the slot after every writer's.
enum { INTERRUPT_SLOT_TARGET = 0, INTERRUPT_SLOT_LOCK = FILE_WRITERS_MAX + 1 };

// One file to lay down: what the walk decided, and what came of it.
struct FileJob {
    FileOffset number;               // its place in package order among the files
    FileOffset index;                // its record's number
    PackageRecord record;
    FileOffset content_offset;
    int dir;                         // the target directory's handle, owned by the walk
    uint64_t dir_identity[2];        // which directory that is
    WalkState walk;                  // the mode and the kind of installation for it
    bool close_dir;                  // the walk closes dir once this job is done
    bool staged;                     // dir is in a new directory not yet in place: nothing of its name there
                                     // is anyone's but this run's, so the file is written under its own name
    char path[TARGET_PATH_SIZE];     // the target path, for the report
    int unit_length;                 // on a unit's first job: its jobs
    bool unit_taken;                 // on a unit's first job: a thread writes it
    // What came of it.
    FileOffset done_bytes;           // content copied so far, for the bar
    bool finished;
    int cause;                       // a FailureCause
    int saved_errno;
    bool read_failed;                // the content could not be read (saved_errno says why): the walk ends
    bool redo;                       // held back, or failed for space beside other files: the walk writes it again
    bool placed_new;                 // put in place where nothing stood
    // Last, so that the fields before it keep their places where there are
    // no writers.
    uint64_t name_key;               // the hash of its directory and its folded name, while in flight
};

// What one thread lays files down with.
struct FileWriter {
    unsigned char *window;
    FileOffset window_size;
    PackageReader *reader;           // the walk's, through which every content byte comes
    struct InstallState *state;      // the run it writes for, whose log it appends to
    bool reads_block;                // the walk's own writer: contents at hand in the reader's block come from there
    int slot;                        // its interrupt removal slot
    struct FilePool *pool;           // the pool it writes for, when there are writer threads; or null when the
                                     // walk writes alone: then its copies move the bar, large contents are
                                     // copied in the system and new files are made without a name
    FileOffset span_start, span_length; // a stretch of the package already in the window
};

// Files in flight: a ring of jobs in package order, handed to the writers
// in units, done in any order, and taken back by the walk in package order.
// Its counts only grow; a job's place in the ring is its count modulo the
// capacity. The counts and the finished flags are shared under work_lock.
struct FilePool {
    bool alone;                      // set before the run: no writer threads
    FileOffset work_units;           // set before the run: the writers that the package's work is worth
    int64_t need_bytes;              // set before the run: what the whole package needs, counted roughly
    FileOffset need_entries;         // and the entries that it makes
    int writers;                     // writer threads; 0 when the walk writes alone
    FileJob *jobs;                   // capacity of them
    FileOffset capacity;             // FILE_JOBS, or 1 for the walk alone
    int32_t *keys;                   // the jobs in flight by directory and name
    FileOffset submitted, published, retired;
    FileOffset claimed;              // units before this one are taken; some after it may be
    int busy_dirs[FILE_WRITERS_MAX + 1];  // by thread (0 the walk): the directory it fills, or -1
    FileOffset unit_start;           // the first job of the unit being filled
    FileOffset unit_bytes;
    FileOffset stop_after;           // no job past this one is written: its content could not be read
    FileOffset alone_from;           // the walk writes alone from this job on: the first that failed for
                                     // space, or the next after a command that left too little room; or FILE_OFFSET_MAX
    bool drained;                    // since then the walk writes alone, every writer's unit done
    FileOffset awaited;              // the job that the waiting walk waits for
    FileOffset dir_last_job;         // the last job for the walk's target directory, or -1
    int dirs_held;                   // directory handles open for the walk and files in flight
    int dirs_held_max;               // no more than this many, as the handle limit allows
    bool ending;                     // the walk is done: writers leave
    bool walk_waiting;               // the walk waits for a file to be done
    FileOffset bar_position;         // the bar only grows
};

// The writing of one job (installer/extract.cpp), by the walk or a writer
// thread. Lays the job's file down with the writer, and notes in the job
// what came of it.
void write_file(FileWriter *writer, FileJob *job);
// Whether the writer is not to write the job, or put it in place: it comes
// after a file whose content could not be read, or, written out of package
// order, after one that failed for space, and the walk writes it again.
bool file_held_back(const FileWriter *writer, const FileJob *job);

// The pool of file writers (installer/pool.cpp). Starts the writers the
// machine and VEMO_THREADS allow, runs walk(state) on this thread, and
// returns when every file is done; without writers the walk writes each
// file itself.
void run_with_writers(InstallState *state, void (*walk)(InstallState *state));
// The job that the next file goes into, once there is room in the ring.
FileJob *take_file_job(InstallState *state);
// Hands the job from take_file_job to the writers.
void submit_file(InstallState *state);
// Waits until every file submitted is done and taken back, its failure
// noted in package order. Returns whether any was in flight.
bool settle_files(InstallState *state);
// Waits until the files before the count are done and taken back.
void settle_files_to(InstallState *state, int64_t count);
// Whether a file in flight has the name in the directory.
bool file_in_flight(const InstallState *state, const uint64_t dir_identity[2], const char *name);
// After a command, which may have taken space that the count at the start
// did not know of: once less is free than the whole package needs, the
// walk writes the rest alone, in package order, as one thread would.
void check_room_left(InstallState *state);
// Closes the directory handle once no file in flight uses it any more.
void release_dir(InstallState *state, int dir);
// Draws the bar at the walk's position, or behind it where files before
// that position are still being written.
void show_walk_progress(InstallState *state);

#endif
