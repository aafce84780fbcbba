// Entry extraction: one file job laid down, by whichever thread writes it.
// Contents are read by their offset in the package, through the package
// reader, and only through it. Every file is written under a temporary name
// beside its own (or without a name), stamped, and put into place only when
// it is whole, all relative to its directory's handle; in a staged new
// directory, which is not in place yet, under its own name. It calls nothing of the pool, so
// that calls go one way, from the walk to the pool to here: it reads the
// pool's marks (stop_after, alone_from, retired) and wakes a walk that
// waits itself.
#include "installer/install_state.h"

#include "platform/platform.h"
#include "screen/screen.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

bool file_held_back(const FileWriter *writer, const FileJob *job)
{
    const FilePool *pool = writer->pool;
    if (!pool)
        return false;
    if (job->number > __atomic_load_n(&pool->stop_after, __ATOMIC_RELAXED))
        return true;
    // Once every file before it is done, it is written in package order.
    return job->number > __atomic_load_n(&pool->alone_from, __ATOMIC_RELAXED) &&
           job->number > __atomic_load_n(&pool->retired, __ATOMIC_RELAXED);
}

// Tells a walk that waits that the job's content has moved on.
static void show_file_progress(FileWriter *writer, const FileJob *job)
{
    // Only the oldest file in flight moves the bar.
    FilePool *pool = writer->pool;
    if (PLATFORM_ONE_THREAD || !pool || !__atomic_load_n(&pool->walk_waiting, __ATOMIC_RELAXED) ||
        job->number != __atomic_load_n(&pool->retired, __ATOMIC_RELAXED))
        return;
    work_lock();
    work_wake(WAITER_WALK);
    work_unlock();
}

// Whether the writer is the walk's, writing every file itself.
static bool writes_alone(const FileWriter *writer)
{
    return PLATFORM_ONE_THREAD || !writer->pool;
}

// count bytes of content at offset, at most a window of them: from the
// stretch of the package already in the window, or through the reader.
// Returns them, or null with read_errno (0 when they came short) when they
// could not be read.
static const unsigned char *read_content(FileWriter *writer, FileOffset offset, FileOffset count, int *read_errno)
{
    // One thread is the walk's writer alone, which reads no stretch ahead.
    if (!PLATFORM_ONE_THREAD && offset >= writer->span_start &&
        offset + count <= writer->span_start + writer->span_length)
        return writer->window + (offset - writer->span_start);
    writer->span_length = 0;
    int read = PLATFORM_ONE_THREAD || writer->reads_block
                   ? read_package_content(writer->reader, offset, writer->window, count)
                   : read_package_bytes(writer->reader, offset, writer->window, count);
    if (read == 0)
        return writer->window;
    *read_errno = errno;
    return 0;
}

// Redraws the bar, for a writer that draws it, at every chunk end of a
// content at start that the bytes from done to moved passed.
static void redraw_chunks(const FileWriter *writer, FileOffset start, FileOffset done, FileOffset moved)
{
    if (!writes_alone(writer))
        return;
    // From the last chunk end at or before done, so that no sum passes moved.
    for (FileOffset chunk_end = done - done % COPY_CHUNK; moved - chunk_end >= COPY_CHUNK;) {
        chunk_end += COPY_CHUNK;
        redraw_progress(start + chunk_end, writer->reader->length);
    }
}

// Copies the job's content to the target, or without one only reads it, a
// window at a time, each write ending on a window multiple of the file. A
// writer that redraws does so where a copy in chunks of 12,574 bytes would:
// after every whole chunk, and once after the last, which may be empty.
// Returns 0, or -1 when the content could not be read (noted in the job);
// write_errno gets the errno of the first write that came short.
static int copy_content(FileWriter *writer, FileJob *job, int target, int *write_errno)
{
    FileOffset start = job->content_offset, size = job->record.size, done = 0;
    // Reads and writes, never a copy inside the system (copy_file_range,
    // sendfile): a content starts right behind its header, at no page
    // boundary, and the system's copy then fills each page of the target
    // at another alignment than its source's, which measured some 30%
    // slower on ext4 than a read into a page-aligned window and a write
    // out of it, and no quicker on tmpfs.
    while (done < size) {
        if (file_held_back(writer, job))
            return 0;
        FileOffset window_size = PLATFORM_ONE_THREAD ? (FileOffset)COPY_WINDOW : writer->window_size;
        FileOffset window = size - done < window_size ? size - done : window_size;
        const unsigned char *data = read_content(writer, start + done, window, &job->saved_errno);
        if (!data) {
            job->read_failed = true;
            return -1;
        }
        redraw_chunks(writer, start, done, done + window);
        if (target >= 0 && *write_errno == 0) {
            FileOffset put = file_write(target, data, window);
            if (put != window)
                *write_errno = errno ? errno : ENOSPC;
        }
        done += window;
        __atomic_store_n(&job->done_bytes, done, __ATOMIC_RELAXED);
        show_file_progress(writer, job);
    }
    if (writes_alone(writer))
        redraw_progress(start + size, writer->reader->length);
    return 0;
}

// Makes the entry name in dir for the file open on handle, in the thread's
// interrupt slot, so that an interrupt on another thread cannot miss it.
// Returns as file_link_at.
static int link_temporary(int slot, int handle, int dir, const char *name)
{
    if (interrupt_begin_naming(slot) != 0) {
        errno = EINTR;
        return -1;
    }
    int linked = file_link_at(handle, dir, name);
    interrupt_end_naming(slot);
    return linked;
}

// How place_file left a file.
enum {
    PLACED_NOT = 0,
    PLACED_NEW,   // where nothing stood
    PLACED_OVER,  // over the file that stood there
};

// Puts the whole file open on handle in place under name, placed set to
// how: over what stands there only when the run looked at it and found it
// may go. An unnamed file takes the name at once where nothing stands, else
// the temporary name first, to be renamed over the old. Keep mode leaves a
// file made there meanwhile, unplaced and no failure. Returns FAILURE_NONE,
// or a failure cause with its errno.
static int place_file(int slot, int handle, int dir, const char *name, const char *temporary, bool unnamed,
                      const PathFacts *looked, int *placed, int *saved_errno)
{
    *placed = PLACED_NOT;
    if (!looked || !looked->exists) {
        int put = unnamed ? file_link_at(handle, dir, name) : file_rename_at(dir, temporary, name, false);
        if (put == 0) {
            *placed = PLACED_NEW;
            return FAILURE_NONE;
        }
        if (errno != EEXIST) {
            *saved_errno = errno;
            return FAILURE_PLACE;
        }
        // Someone made it since keep mode looked: it is theirs.
        if (looked)
            return FAILURE_NONE;
    }
    PathFacts facts;
    if (!looked || looked->exists) {
        if (entry_get_facts(dir, name, &facts) != 0) {
            *saved_errno = errno;
            return FAILURE_PLACE;
        }
        int cause = check_target_shape(&facts, saved_errno);
        if (cause != FAILURE_NONE)
            return cause;
        // A replaced file hands on its permission bits and its owner.
        if (facts.is_regular)
            file_take_over(handle, &facts);
    }
    if (unnamed) {
        interrupt_remove_entry(slot, dir, temporary);
        int linked = link_temporary(slot, handle, dir, temporary);
        // A temporary that a killed run left goes.
        if (linked != 0 && errno == EEXIST && file_delete_at(dir, temporary) == 0)
            linked = link_temporary(slot, handle, dir, temporary);
        if (linked != 0) {
            *saved_errno = errno;
            return FAILURE_PLACE;
        }
    }
    if (file_rename_at(dir, temporary, name, true) == 0) {
        *placed = PLACED_OVER;
        return FAILURE_NONE;
    }
    *saved_errno = errno;
    return FAILURE_PLACE;
}

// Creates the file to be written in dir: without a name where the system
// can and it is asked for, so that nothing of it can stay behind, else under
// the temporary name, named for removal first so that no signal finds it
// made and not yet named. A temporary that a killed run left is removed.
// Returns the handle, or -1 with errno.
static int temporary_create(int slot, int dir, const char *temporary, bool unnamed_asked, bool *unnamed)
{
    int handle = unnamed_asked ? file_create_unnamed(dir) : -1;
    *unnamed = handle >= 0;
    if (*unnamed)
        return handle;
    interrupt_remove_entry(slot, dir, temporary);
    handle = -1;
    if (interrupt_begin_naming(slot) == 0) {
        handle = file_create_at(dir, temporary);
        if (handle < 0 && errno == EEXIST && file_delete_at(dir, temporary) == 0)
            handle = file_create_at(dir, temporary);
        interrupt_end_naming(slot);
    } else {
        errno = EINTR;
    }
    if (handle < 0) {
        int saved = errno;
        interrupt_remove_entry(slot, -1, 0);
        errno = saved;
    }
    return handle;
}

// The temporary name of a file: the prefix, then its own name.
static void name_temporary(const char *name, char *temporary)
{
    text_join(temporary, TARGET_PATH_SIZE, TEMPORARY_PREFIX, name, nullptr);
}

// What an empty-file record does to a file that stands at its name: it
// keeps its content and takes the stamp, and so does the file that the
// operator's own link names, the link staying. Returns whether one stood
// there, with a failure to stamp it noted in the job.
static bool stamp_existing_file(FileJob *job, const PathFacts *facts)
{
    const PackageRecord *record = &job->record;
    int stamped;
    if (facts->is_regular) {
        stamped = file_stamp_at(job->dir, record->name, record->date, record->time);
    } else if (PLATFORM_SPECIAL_ENTRIES && facts->is_link && facts->links_file) {
        int linked = file_open_linked_at(job->dir, record->name);
        stamped = linked < 0 ? errno : file_set_stamp(linked, record->date, record->time);
        if (linked >= 0)
            file_close(linked);
    } else {
        return false;
    }
    if (stamped != 0) {
        job->cause = FAILURE_OPEN;
        job->saved_errno = stamped;
    }
    return true;
}

void write_file(FileWriter *writer, FileJob *job)
{
    const char *name = job->record.name;
    int dir = job->dir;
    // An empty-file record is a file of no content that never replaces one.
    bool empty_record = job->record.kind == PKG_TOUCH;
    // Keep mode looks first: a file with content is kept, and never touched.
    // An empty-file record always looks, for a file to stamp.
    PathFacts looked;
    bool has_look = false;
    int cause = FAILURE_NONE, saved_errno = 0;
    int target = -1;
    // In a staged directory a new file is made under its own name: nobody
    // sees it before the directory is whole. Only where nothing stands: a
    // second file of the name goes the usual way.
    bool staged = false;
    if (PLATFORM_STAGES_DIRS && job->staged && dir >= 0) {
        target = file_create_at(dir, name);
        staged = target >= 0;
    }
    if (!staged && dir >= 0 && (empty_record || !job->walk.replace_mode)) {
        if (entry_get_facts(dir, name, &looked) != 0) {
            cause = FAILURE_OPEN;
            saved_errno = errno;
        } else {
            has_look = true;
            // A stamp that fails is named as failed too.
            if (empty_record && stamp_existing_file(job, &looked)) {
                log_event(writer->state, "stamped", job->index, job->path);
                return;
            }
            if (!empty_record && keeps_existing_file(&job->walk, existing_file_length(&looked))) {
                if (writes_alone(writer))
                    redraw_progress(job->content_offset + (FileOffset)job->record.size, writer->reader->length);
                log_event(writer->state, "kept", job->index, job->path);
                return;
            }
            cause = check_target_shape(&looked, &saved_errno);
        }
    }
    char temporary[TARGET_PATH_SIZE];
    name_temporary(name, temporary);
    bool unnamed = false;
    if (!staged && dir >= 0 && cause == FAILURE_NONE) {
        target = temporary_create(writer->slot, dir, temporary, PLATFORM_UNNAMED_FILES && writes_alone(writer), &unnamed);
        if (target < 0) {
            cause = FAILURE_OPEN;
            saved_errno = errno;
        }
    }
    // Without a file the content is still read, so that the bar moves as
    // it would and a content that cannot be read still ends the walk. An
    // empty-file record has none, and moves no bar.
    int write_errno = 0;
    if (!empty_record)
        copy_content(writer, job, target, &write_errno);
    int placed = PLACED_NOT;
    // Held back, it is not put in place, and the walk writes it again.
    job->redo = file_held_back(writer, job);
    if (target >= 0 && !job->read_failed && write_errno == 0 && !job->redo) {
        file_set_stamp(target, job->record.date, job->record.time);
        if (staged)
            placed = PLACED_NEW;
        else
            cause = place_file(writer->slot, target, dir, name, temporary, unnamed, has_look ? &looked : 0, &placed,
                               &saved_errno);
    }
    if (target >= 0) {
        file_close(target);
        // Whatever was not put in place goes: no half file under any name.
        if (placed == PLACED_NOT)
            file_delete_at(dir, staged ? name : temporary);
        interrupt_remove_entry(writer->slot, -1, 0);
    }
    job->placed_new = placed == PLACED_NEW;
    if (placed != PLACED_NOT)
        log_event(writer->state, placed == PLACED_NEW ? "made" : "replaced", job->index, job->path);
    if (job->read_failed) {
        job->cause = FAILURE_CONTENT_READ;
    } else if (target >= 0 && write_errno) {
        job->cause = FAILURE_WRITE_SHORT;
        job->saved_errno = write_errno;
    } else if (dir >= 0) {
        job->cause = cause;
        job->saved_errno = saved_errno;
    }
}
