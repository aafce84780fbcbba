// Platform services: the file, process and text-console operations that the
// installer asks of the system, in the shape of the DOS services it was
// designed for, carried out with POSIX (platform/) or the Win32 API
// (platform/win32/). Results are counts, handles, 0 or -1, with errno kept
// from the failing call (on Windows, mapped from the system's error code);
// nothing here prints a message.
#ifndef VEMO_PLATFORM_H
#define VEMO_PLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// A file offset or length, and a count of bytes or records in a file: 32
// bits on DOS, whose calls take and give 32-bit offsets and whose open
// gives no file of 2 GiB or more, and 64 bits elsewhere. A length that does
// not fit fails with EFBIG, never cut short.
#ifdef VEMO_DOS
typedef int32_t FileOffset;
#define FILE_OFFSET_MAX INT32_MAX
#else
typedef int64_t FileOffset;
#define FILE_OFFSET_MAX INT64_MAX
#endif

// Access bits of file_open.
enum {
    FILE_ACCESS_READ = 0x0001,
    FILE_ACCESS_WRITE = 0x0002,
    FILE_ACCESS_CREATE = 0x0100,
    FILE_ACCESS_TRUNCATE = 0x0200,
    FILE_ACCESS_EXCLUSIVE = 0x0400,  // with CREATE: fails when the file exists
    FILE_ACCESS_APPEND = 0x0800,     // with WRITE: others may write it meanwhile (Windows)
    FILE_ACCESS_BINARY = 0x8000,
};

// The one permission the installer passes: reading and writing allowed.
enum { FILE_PERMISSION_READ_WRITE = 0x0180 };

// DOS attribute bits.
enum {
    FILE_ATTRIBUTE_READ_ONLY = 0x01,
    FILE_ATTRIBUTE_HIDDEN = 0x02,
    FILE_ATTRIBUTE_SYSTEM = 0x04,     // on POSIX: a FIFO, device or socket
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_ARCHIVE = 0x20,
};

// Origins of file_seek.
enum { FILE_SEEK_START = 0, FILE_SEEK_CURRENT = 1 };

// The longest command text that command_run accepts.
enum { COMMAND_TEXT_MAX = 123 };

// What the platform's memory holds in one block: the package reader's
// block, the largest integrity piece that the stub hashes at once, and the
// window that a content moves through. A DOS program has one 64 KiB
// segment for its code, data, heap and stack; its window is one chunk.
// Elsewhere the window stays within a core's cache between the read into
// it and the write out of it: 128 and 256 KiB measured quickest, 512 KiB
// slower and 1 MiB slower still.
#ifdef VEMO_DOS
enum { PLATFORM_READ_BLOCK = 4096, PLATFORM_PIECE_MAX = 8192, PLATFORM_COPY_WINDOW = 12574 };
#else
enum { PLATFORM_READ_BLOCK = 65536, PLATFORM_PIECE_MAX = 65536, PLATFORM_COPY_WINDOW = 1 << 18 };
#endif

// Screen size of the text console.
enum { CONSOLE_COLUMNS = 80, CONSOLE_ROWS = 25 };

// --- Files. Paths are DOS paths: a backslash becomes '/' (on Windows, '/'
// becomes a backslash), the case is kept, and a relative path counts from
// the current directory. The paths given here are the system's (the
// installer's own, as the system names it), taken as they are; a
// package's names go through the directory handles below.

// Returns a handle standing at byte 0, or -1. A directory is never opened.
int file_open(const char *path, unsigned access, unsigned permission);
// Returns the bytes read (fewer only at the end of the file), 0 for a count
// of 0 or less, or -1 on a read error, also when some bytes came before it.
FileOffset file_read(int handle, void *buffer, FileOffset count);
// Returns the bytes written (fewer when the disk is full, with errno from the
// call that stopped), 0 for a count of 0 or less, or -1 when nothing could be
// written.
FileOffset file_write(int handle, const void *buffer, FileOffset count);
// Writes at an offset without moving the position. Returns as file_write.
FileOffset file_write_at(int handle, const void *buffer, FileOffset count, FileOffset offset);
// Reads at an offset without moving the position. Returns as file_read.
FileOffset file_read_at(int handle, void *buffer, FileOffset count, FileOffset offset);
#ifdef VEMO_READ_FAULT_HOOK
// Test hook, built into the tests only (VEMO_READ_FAULT_HOOK), never into a
// stub: the nth system read from now (1 for the next) fails with EIO; with
// partial > 0 it gets up to that many bytes instead, fewer than asked, and
// the read after it fails. 0 turns the hook off.
void file_inject_read_fault(int64_t nth, int64_t partial);
// The system reads made since file_inject_read_fault was last called.
int64_t file_reads_made(void);
#endif
// Tells the system that the file will be read front to back. Returns 0, or
// -1 (the advice is only a hint).
int file_advise_sequential(int handle);
// Tells the system that the bytes at offset will be read soon, so that it
// reads them in ahead. Returns as file_advise_sequential.
int file_advise_soon(int handle, FileOffset offset, FileOffset length);
// Returns the new position, or -1 (EFBIG for one past FILE_OFFSET_MAX).
// The position may pass the end.
FileOffset file_seek(int handle, FileOffset offset, int origin);
// Returns the length without moving the position, or -1 (EFBIG for a file
// longer than FILE_OFFSET_MAX).
FileOffset file_length(int handle);
// Returns 0, or -1.
int file_close(int handle);
// The fields of a DOS date and time (local time), each clamped into range:
// a month of 0 is January, a day past the month's last is its last.
struct StampFields {
    unsigned year, month, day, hour, minute, second;
};
void stamp_fields(unsigned date, unsigned time, StampFields *fields);
// Gives the open file the DOS date and time (local time) as its access and
// modification times; fields out of range are clamped into range. Returns 0,
// or the errno of the failing call.
int file_set_stamp(int handle, unsigned date, unsigned time);
// Reads the local time zone that file_set_stamp converts with, as the
// static stub's C library reads it: $TZ (a POSIX rule, or a zone file by
// its path or its name under /usr/share/zoneinfo), else /etc/localtime; UTC
// where none can be read. Call it before the threads that stamp start.
void stamp_zone_load(void);
// The local date and time as seconds since 1970 UTC, in the zone last
// loaded. A local time that a change of clocks skips is read on the clock
// after it (02:30, where 02:00 becomes 03:00, is 01:30 on the clock
// before), and one that it repeats is the first of the two.
int64_t stamp_local_seconds(const StampFields *fields);
// What stands at an entry, as the run's operations find it: the entry
// itself, a link not followed, except that a link which dir_open would
// follow to a directory counts as one.
struct PathFacts {
    bool exists;        // something, a dangling link included, is there
    bool is_link;       // the entry is a symbolic link
    bool is_regular;    // the entry is a regular file
    bool is_directory;  // a directory, or a link that dir_open follows to one
    bool read_only;     // a regular file without the owner's write bit
    FileOffset length;  // a regular file's length, else -1
    bool links_file;    // a link that may be followed (as dir_open would), to a regular file
    FileOffset linked_length;  // with links_file: that file's length
    unsigned mode;      // the entry's permission bits; on Windows its attribute bits
    unsigned owner, group;
};

// --- Directory handles. The run works relative to them, so that nothing it
// looked at can be swapped for a link before it is used. Every path and
// name given to these (and to path_get_facts, file_stamp_at and
// interrupt_remove_entry) is a package's, in code page 437: the system
// gets its one translation, UTF-8 on POSIX (cp437_to_utf8), UTF-16 on
// Windows (name_widen), the characters that the screen shows.

// Opens the directory at a normalised path relative to the current
// directory ("." for itself), level by level. A link on the way is followed
// only when its owner is the user running the installer or the owner of the
// directory that holds it, as Linux does for links in sticky directories.
// Returns a handle, or -1 with errno: ELOOP for a link not followed,
// ENOTDIR for a level that is no directory.
int dir_open(const char *path);
// Returns 0, or -1.
int dir_close(int dir);
// Whether the current directory may take an installation: on Windows not
// the Windows folder nor one below it, where the system starts a program
// that it cannot start in its own folder (under wine, one whose path is too
// long), and where no product belongs. Returns 0, or -1 with errno EPERM.
int dir_check_current(void);
// What tells the directory apart from every other one on the system, the
// same whatever path led to it. Returns 0, or -1 where it cannot be told.
int dir_identity(int dir, uint64_t identity[2]);
// The facts of the entry name in dir. Returns 0 with the facts (exists false
// when nothing is there), or -1 when it cannot be looked at.
int entry_get_facts(int dir, const char *name, PathFacts *facts);
// Opens, to stamp it, the regular file that the link name in dir names,
// when the link may be followed (its owner is the user running the
// installer or the directory's). Returns a handle, or -1 with errno: ELOOP
// for a link that may not be followed, EINVAL for one to no regular file.
int file_open_linked_at(int dir, const char *name);
// The same for a normalised path relative to the current directory, through
// dir_open of its directory part; a directory part that dir_open refuses is
// -1 with its errno.
int path_get_facts(const char *path, PathFacts *facts);
// Makes the directory name in dir. Returns 0, or -1 with errno.
int dir_create_at(int dir, const char *name);
// Creates a new regular file name in dir, open for writing; anything at the
// name, a link included, makes it fail with EEXIST. Returns a handle, or -1.
int file_create_at(int dir, const char *name);
// Creates a regular file in dir that has no name yet, open for writing: it
// vanishes with the process unless it is given one. Returns a handle, or -1
// where the filesystem or the system cannot (the caller then uses a name).
int file_create_unnamed(int dir);
// Gives the file open on handle, made by file_create_unnamed, the name in
// dir; anything at the name makes it fail with EEXIST. Returns 0, or -1.
int file_link_at(int handle, int dir, const char *name);
// Renames from to to in dir: over what stands at to when replace is set,
// else failing with EEXIST when anything does. Returns 0, or -1 with errno.
int file_rename_at(int dir, const char *from, const char *to, bool replace);
// Removes the entry name, read-only or not (a link itself, never what it
// names; never a directory). Returns 0, or -1 with errno.
int file_delete_at(int dir, const char *name);
// Gives the open file the permission bits of what the facts describe, the
// owner's write bit added, and its owner and group where the system allows.
// Returns 0, or -1 when the permission bits could not be set.
int file_take_over(int handle, const PathFacts *facts);
// Gives the entry the DOS date and time, a link not followed. Returns 0, or
// the errno of the failing call.
int file_stamp_at(int dir, const char *name, unsigned date, unsigned time);
// Whether file_delete_at would delete what the facts describe, as the run
// decides: 0, or the errno with which it refuses (ENOENT, EISDIR, or EACCES
// for a read-only file; a link is deleted itself, whatever it names).
int file_check_delete(const PathFacts *facts);
// Counts the entries of dir whose names begin with prefix (plain ASCII,
// which every disk holds as it is), and with remove set removes each of
// them that is no directory (a link itself, never what it names). Returns
// the count found, or -1 with errno when the directory cannot be read.
int dir_find_prefixed(int dir, const char *prefix, bool remove);
// Whether new directories are built under a staging directory and moved
// into place whole: on POSIX; the Windows and the DOS stubs make each one
// where it belongs.
#if defined(VEMO_DOS) || defined(_WIN32)
enum { PLATFORM_STAGES_DIRS = 0 };
#else
enum { PLATFORM_STAGES_DIRS = 1 };
#endif
// Moves the directory from in from_dir to the name to in to_dir, failing
// with EEXIST when anything stands there. Returns 0; 1 when it moved it,
// but the filesystem cannot refuse for itself (it was looked at, then
// moved, which leaves a moment in which an empty directory made there by
// someone else would be replaced); or -1 with errno.
int dir_move_at(int from_dir, const char *from, int to_dir, const char *to);
// Moves every entry of the directory from in from_dir into the directory
// to_dir, where entries of their names may stand: a directory there takes
// the entries of ours of its name in turn; a regular file there gives way
// to ours when replace is set, else only when it is empty (keep mode keeps
// one with content, and ours goes). What cannot go stays in from. Returns
// 0, or -1 with the errno of the first entry that could not go (EEXIST
// where another kind of entry stands at its name).
int dir_merge_at(int from_dir, const char *from, int to_dir, bool replace);
// Removes the entry name in dir and, for a directory, everything in it,
// never following a link. Returns 0, or -1 with errno.
int dir_remove_tree_at(int dir, const char *name);
// Takes an exclusive lock on the file name in dir, made when missing, for
// as long as the handle stays open: a second run in the same directory
// cannot take it, and the system lets it go when the process ends, killed
// or not. Returns the handle, or -1 with errno (EWOULDBLOCK when another
// process holds it).
int file_lock_at(int dir, const char *name);
// Lets the lock go and removes its file. Returns 0, or -1.
int file_unlock_at(int dir, const char *name, int handle);
// Returns 0, or -1 for a missing or read-only file or a directory.
int file_delete(const char *path);
// Returns the DOS attribute bits, or -1 when the path does not exist.
int file_get_attributes(const char *path);
// Applies the read-only bit (the only one that POSIX can hold; on Windows,
// read-only and hidden) to a regular file. Returns 0, or -1 for a missing
// path, another kind of entry or a refused change.
int file_set_attributes(const char *path, int bits);
// Ignores SIGXFSZ, so that a write past a file-size limit fails with EFBIG
// and is a failure of its file, not the end of the run.
void file_size_limit_ignore(void);
// What the filesystem holding a path has free for an unprivileged user.
struct DiskSpace {
    int64_t bytes;       // free bytes, -1 when it cannot tell
    FileOffset block_size;  // what a file's length is rounded up to
    int64_t inodes;      // free files and directories, -1 when it does not count them
};

// Returns 0 with the space, or -1 when the filesystem cannot be asked.
int dir_free_space(const char *path, DiskSpace *space);

// --- Process.

// The full path of the running program's own file; "" when unknown.
const char *program_path(void);
// Opens the program's own file at path for reading: a system path, taken as
// it is (a backslash in it is no separator on POSIX). Returns a handle
// standing at byte 0, or -1 with errno. A directory is never opened.
int program_open(const char *path);
// The name by which the program was started: argv0 as the system found it
// (from the current directory when it holds a '/', else along PATH as a
// shell looks), when that leads to the running program's own file, as the
// file itself or as a link to it; else program_path(). A system path, taken
// as it is. On Windows, program_path().
const char *program_started_path(const char *argv0);
// Removes the program's own file under the name it was started by: the
// entry at started_path itself, a link and never what it names, and only
// while it leads to the file that program_open opened (by opened_path),
// whatever stands at opened_path now. Both are system paths, taken as they are. Returns 0,
// or -1 with errno (ENOENT when started_path leads elsewhere now).
int program_delete(const char *started_path, const char *opened_path);
// A writable block of the given size, or null.
void *memory_allocate(unsigned long bytes);
// Runs the text (code page 437, as the package holds it; the interpreter
// gets its bytes from 0x80 up in the system's characters) through the
// command interpreter ("COMSPEC", else /bin/sh)
// in a process group of its own and waits for it; the command starts on the
// terminal at the screen's cursor. Returns 0 if it ran, whatever its exit
// code; -1 if it could not start or the text is longer than
// COMMAND_TEXT_MAX; when it ran, exit_status (if given) gets its exit
// code, or 128 + the signal that ended it. A command ended by SIGINT or
// SIGQUIT ends the run by the same signal, and this does not return; so
// does a caught signal that the installer gets meanwhile, which ends the
// command's group too. While command_output_to_error is set, the command's
// standard output goes to standard error (not on DOS).
int command_run(const char *text, int *exit_status = 0);
extern bool command_output_to_error;
// Ends the process with the low 8 bits of the status.
void program_exit(int status);

// --- The run's place and its log, as the command line names them (not on
// DOS, which takes no option). Paths are the system's, taken as they are. A
// link at the path itself is followed only when the user running the
// installer or the owner of the directory holding it made it (ELOOP else).

// The path made absolute against the current directory, in out (size
// bytes). Returns 0, or -1 with errno ENAMETOOLONG.
int path_absolute(const char *path, char *out, size_t size);
// Makes the directory at the path when nothing stands there, one level
// (its parent must exist), and makes it the current directory. Returns 0
// with made telling whether it was made, or -1 with errno, having made
// nothing.
int dir_enter(const char *path, bool *made);
// Removes the directory that dir_enter made and entered last, leaving it
// for its parent first, when it is still empty and the system lets it.
void dir_unmake(void);
// Where the entry at the absolute path lies: 0 in the current directory,
// above 0 in a directory below it (on POSIX, how many levels below), -1
// outside it or when that cannot be told.
int path_depth_in_current(const char *path);
// Opens the file at the path for appending, made when missing. A FIFO
// that no one reads fails with ENXIO (never waits), the running program's
// own file with ETXTBSY; others may hold it open and append to it too.
// Returns a handle for file_write, which writes at the end, wherever
// others have put that; or -1 with errno.
int log_open(const char *path);

// --- Threads.

// The processors that the process may run on, at least 1 and at most 64.
int cpu_count(void);
// How many threads may lay down files at once: on Windows one, since its
// handle table serves a single thread.
int file_threads_max(void);
// Whether the program runs one thread only (DOS): the writers that the
// other platforms start are then left out of the build, and the walk
// writes each file itself.
#ifdef VEMO_DOS
enum { PLATFORM_ONE_THREAD = 1 };
#else
enum { PLATFORM_ONE_THREAD = 0 };
#endif
// Whether a directory may hold links and special files (FIFOs, devices,
// sockets), which the run looks out for: DOS's hold files and directories
// alone, and its build leaves out what looks for the others.
#ifdef VEMO_DOS
enum { PLATFORM_SPECIAL_ENTRIES = 0 };
#else
enum { PLATFORM_SPECIAL_ENTRIES = 1 };
#endif
// Whether the system makes files with no name (file_create_unnamed): DOS
// does not, and its build leaves out the code that would use them.
#ifdef VEMO_DOS
enum { PLATFORM_UNNAMED_FILES = 0 };
#else
enum { PLATFORM_UNNAMED_FILES = 1 };
#endif
// How many handles the process may hold open at once.
int file_handles_max(void);
// Calls work(context, i) for every i from 0 to count - 1 (at most 64), each
// on a thread of its own, and returns when all have returned. Index 0 runs
// on the calling thread; an index whose thread cannot be made runs there
// too, after index 0. The other threads hold every signal off.
void run_parallel(int count, void (*work)(void *context, int index), void *context);
// The one lock that the run's threads share, and the wakeups of its two
// kinds of waiter: threads waiting for work, and the walk waiting for it to
// be done.
enum { WAITER_WORKER = 0, WAITER_WALK = 1 };
void work_lock(void);
void work_unlock(void);
// With the lock held: lets it go until a wake for the waiter, and takes it
// again; it may also return without one.
void work_wait(int waiter);
// With the lock held: wakes every thread waiting as the waiter, or one.
void work_wake(int waiter);
void work_wake_one(int waiter);

// --- Interrupts: SIGINT, SIGTERM, SIGHUP and SIGQUIT.

// Where no signal ends a process (Windows, DOS), an interrupted run ends
// with this status: what a POSIX shell shows for one ended by SIGINT, and
// none of the run's own.
enum { PLATFORM_EXIT_INTERRUPTED = 130 };

// Catches them (those not ignored at start): the terminal is given back, the
// command waited for is ended, the entries named for removal are removed,
// and the program ends by the same signal. Safe to call again.
void interrupt_catch(void);
// Puts back the handlers that were there before interrupt_catch.
void interrupt_release(void);
// Names an entry of a directory that an interrupted run removes; a null
// name clears the slot. Each thread that lays down files has a slot of its
// own, and the run's lock file one more, from 0 to INTERRUPT_SLOTS - 1.
enum { INTERRUPT_SLOTS = 18 };
void interrupt_remove_entry(int slot, int dir, const char *name);
// Brackets the call that makes a slot's entry, so that an interrupt on
// another thread waits it out before removing what the slots name. Returns
// -1, and brackets nothing, once the run is being ended: the entry must
// not be made then.
int interrupt_begin_naming(int slot);
void interrupt_end_naming(int slot);
// Names the command that the run waits for, the leader of its own process
// group, which an interrupted run ends with the same signal; 0 names none.
void interrupt_end_command(int pid);
// Ends the run as the signal would: the terminal given back, the entries
// named for removal removed, the program ended by the signal.
void interrupt_end_run(int signal_number);
// Holds the signals off around output that must not be cut, and lets them
// through again.
void interrupt_hold(void);
void interrupt_allow(void);

// --- Standard output and standard error: text written whole and at once,
// never held in a buffer, so that it keeps its place among the screen's own
// output. On DOS, standard output that is not the console goes in 512-byte
// blocks, the last written before a command runs and before the end.
enum { STREAM_OUTPUT = 1, STREAM_ERROR = 2 };
// Returns 0, or -1 with errno when not all of it went out (a pipe whose
// reader has gone: EPIPE).
int stream_write(int stream, const char *text, size_t length);
int stream_print(int stream, const char *text);

// --- Text, put together without the printf family.

// Copies as much of from as fits in size bytes, ending it with a NUL, as
// snprintf with "%s" does.
void text_copy(char *to, size_t size, const char *from);
// Appends as much of from as fits behind the text already in to.
void text_append(char *to, size_t size, const char *from);
// Copies the pieces, up to a null one, one behind the other, as much of
// them as fits in size bytes, and ends the text with a NUL: one call for a
// message put together from many.
void text_join(char *to, size_t size, ...) __attribute__((sentinel));
// Writes the value in decimal, with a '-' when negative, and a NUL; text
// holds at least TEXT_DECIMAL_SIZE bytes. Returns the length.
enum { TEXT_DECIMAL_SIZE = 21 };
int text_decimal(int64_t value, char *text);

// --- Console: an 80x25 text screen of code page 437 cells and one cursor.

// Blanks every cell; the cursor goes to (1, 1).
void console_clear(void);
// Moves the cursor; a position off the screen is ignored.
void console_goto(int column, int row);
// Formats and writes at the cursor by the console writer rules.
void console_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void console_vprint(const char *format, va_list arguments);
// Writes the text at the cursor by the console writer rules, unformatted.
void console_write(const char *text);
// Writes every byte of the text as its glyph, control bytes included, so
// that a name cannot move the cursor; the cursor wraps as for any glyph.
void console_write_glyphs(const char *text);
// Formats code page 437 text onto standard output, in UTF-8 or ASCII
// look-alikes as the terminal mirror shows it, and writes it out at once;
// the mirror is brought up to date first.
void stdout_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same for text that needs no formatting.
void stdout_write(const char *text);
// The cursor shape: a start value with its visibility bits, and an end value.
// Either of these bits in the start value hides the cursor.
enum { CURSOR_HIDDEN_BITS = 0x30 };
void cursor_get_shape(int *start, int *end);
void cursor_set_shape(int start, int end);

// Reading the screen back (tests and the terminal mirror).
unsigned char console_cell(int column, int row);
void console_cursor(int *column, int *row);

#endif
