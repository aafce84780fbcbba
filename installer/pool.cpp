// The file writers: the walk decides every record in package order, and
// threads of their own write the files' contents. The walk hands files over
// in units (up to 64 small files of one directory, or one large file), and
// never two units of small files of one directory at once, since a
// filesystem makes files in one directory faster from one thread than from
// several. It takes the files back in package order: the failures come out
// in that order, and the bar follows the files done before the first that
// is not. Whatever could depend on a file in flight waits, at the walk's
// one barrier, until the files before it are done, so that the run does
// what one thread would; where one of them could not be read, the walk ends
// there. Once a failed read is known, no writer puts a file after it in
// place. Once a file has failed for space (a full disk, a quota, a limit on
// a file's size), what fits depends on what else is being written: from
// there on the walk writes alone, in package order, and writes again each
// file that failed for space beside others or was held back behind one.
//
// What holds between the walk and the writers, with one lock (work_lock)
// and nothing else that blocks:
// - The counts only grow: claimed <= published <= unit_start <= submitted,
//   and retired <= submitted <= retired + capacity. A job's place in the
//   ring is its count modulo the capacity. The units before claimed are
//   all taken; the walk writing alone publishes nothing.
// - A job below published belongs to the unit that holds it: the thread
//   that takes the unit (unit_taken, under the lock) writes its jobs, and
//   gives each back with its finished flag (stored with release, loaded by
//   the walk with acquire). A job from published on, and one finished, is
//   the walk's alone: only the walk fills, retires and writes again.
// - Under the lock: published, claimed, unit_taken, busy_dirs, ending and
//   the waits and wakes; stop_after and alone_from only ever move down,
//   under it, and are read without it (a writer that reads a stale value
//   only finds out at its next look).
// - The walk alone: submitted, unit_start, unit_bytes, the keys, the
//   directory handles, bar_position and drained. retired is the walk's to
//   store; writers read it without the lock, for file_held_back and the
//   progress.
// - The walk sleeps only after it says it waits (walk_waiting, awaited)
//   and then looks at the job again; a writer that finishes a unit looks
//   whether the walk waits after storing finished: both sequentially
//   consistent, so one of the two sees the other, and no wake is lost.
// - The reader is shared: writers read contents through it at offsets of
//   their own, and only the walk moves its position and its block.
#include "installer/pool.h"

#include "installer/install_state.h"

#include "platform/platform.h"
#include "screen/screen.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// A system without quotas fails for space with ENOSPC alone.
#ifndef EDQUOT
#define EDQUOT ENOSPC
#endif

enum {
    KEY_SLOTS = 4 * FILE_JOBS,  // the table of files in flight, a quarter full at most
};

// The sizes that lean on each other.
static_assert((int)INTERRUPT_SLOT_LOCK < (int)INTERRUPT_SLOTS, "an interrupt slot for the walk, each writer and the lock");
static_assert((int)FILE_JOBS < (int)KEY_SLOTS && KEY_SLOTS <= INT32_MAX, "the key table has room, and a place fits its keys");
static_assert((int)UNIT_FILES <= (int)FILE_JOBS / 2, "a unit fits in the half of the ring that the walk lets go at once");

static FileJob *job_at(FilePool *pool, FileOffset number)
{
    // One thread has one job, in a ring of one.
    return PLATFORM_ONE_THREAD ? pool->jobs : &pool->jobs[number % pool->capacity];
}

// Files in flight are told apart as the filesystem tells names apart: by
// their folded form (fold_package_name), since a disk may fold case (and
// the translation of names to the disk's characters is one to one). The
// folded form is hashed with its directory; a job keeps its hash, so that
// the table is searched and kept without folding a name again, and names
// are compared only where the hashes match.
static uint64_t key_hash(const uint64_t identity[2], const char *folded)
{
    unsigned char identity_bytes[16];
    write_le64(identity_bytes, identity[0]);
    write_le64(identity_bytes + 8, identity[1]);
    uint64_t hash = hash_bytes(PACKAGE_HASH_START, identity_bytes, sizeof identity_bytes);
    return hash_bytes(hash, folded, strlen(folded));
}

static uint32_t key_slot(uint64_t key)
{
    return (uint32_t)(key ^ (key >> 32)) % KEY_SLOTS;
}

static uint32_t job_hash(const FileJob *job)
{
    return key_slot(job->name_key);
}

bool file_in_flight(const InstallState *state, const uint64_t dir_identity[2], const char *name)
{
    const FilePool *pool = &state->pool;
    if (PLATFORM_ONE_THREAD || !pool->keys || pool->retired == pool->submitted)
        return false;
    char folded[PACKAGE_FOLDED_SIZE], other[PACKAGE_FOLDED_SIZE];
    fold_package_name(name, folded);
    uint64_t key = key_hash(dir_identity, folded);
    for (uint32_t slot = key_slot(key); pool->keys[slot] >= 0; slot = (slot + 1) % KEY_SLOTS) {
        const FileJob *job = &pool->jobs[pool->keys[slot]];
        if (job->name_key != key || job->dir_identity[0] != dir_identity[0] || job->dir_identity[1] != dir_identity[1])
            continue;
        fold_package_name(job->record.name, other);
        if (strcmp(other, folded) == 0)
            return true;
    }
    return false;
}

static void add_key(FilePool *pool, int32_t place)
{
    FileJob *job = &pool->jobs[place];
    char folded[PACKAGE_FOLDED_SIZE];
    fold_package_name(job->record.name, folded);
    job->name_key = key_hash(job->dir_identity, folded);
    uint32_t slot = job_hash(job);
    while (pool->keys[slot] >= 0)
        slot = (slot + 1) % KEY_SLOTS;
    pool->keys[slot] = place;
}

// Takes the job at place out of the table; the entries behind it move up
// where their own slot allows, so that no search stops short of them.
static void remove_key(FilePool *pool, int32_t place)
{
    uint32_t hole = job_hash(&pool->jobs[place]);
    while (pool->keys[hole] != place)
        hole = (hole + 1) % KEY_SLOTS;
    for (uint32_t next = (hole + 1) % KEY_SLOTS; pool->keys[next] >= 0; next = (next + 1) % KEY_SLOTS) {
        uint32_t home = job_hash(&pool->jobs[pool->keys[next]]);
        bool reachable = hole <= next ? home > hole && home <= next : home > hole || home <= next;
        if (!reachable) {
            pool->keys[hole] = pool->keys[next];
            hole = next;
        }
    }
    pool->keys[hole] = -1;
}

void show_walk_progress(InstallState *state)
{
    FilePool *pool = &state->pool;
    // The bar does not pass a content that could not be read.
    if (state->content_read_failed)
        return;
    // Alone, the walk draws where it stands, as its own copies do.
    if (PLATFORM_ONE_THREAD || pool->writers == 0) {
        redraw_progress(state->position, state->reader.length);
        return;
    }
    FileOffset position = state->position;
    if (pool->retired < pool->submitted) {
        FileJob *job = job_at(pool, pool->retired);
        position = job->content_offset + __atomic_load_n(&job->done_bytes, __ATOMIC_RELAXED);
    }
    if (position <= pool->bar_position)
        return;
    pool->bar_position = position;
    redraw_progress(position, state->reader.length);
}

static void publish_unit(FilePool *pool);
static void work_or_wait(InstallState *state, FileOffset awaited);

// Before the first file is written again for space, the writers' units are
// all done, and the files after it that writers put in place where nothing
// stood are taken away again, to be written in order: one thread would not
// have written them yet, and the space they hold may be what it needs.
// From here on the walk writes alone.
static void drain_writers(InstallState *state)
{
    FilePool *pool = &state->pool;
    pool->drained = true;
    publish_unit(pool);
    for (FileOffset number = pool->retired + 1; number < pool->published; number++) {
        FileJob *job = job_at(pool, number);
        while (!__atomic_load_n(&job->finished, __ATOMIC_ACQUIRE))
            work_or_wait(state, number);
        if (job->placed_new && !job->redo && file_delete_at(job->dir, job->record.name) == 0)
            job->redo = true;
    }
}

// Whether the job failed for want of space: on a full disk, over a quota,
// or past the limit on a file's size. Its outcome depends on what else was
// being written at the time.
static bool failed_for_space(const FileJob *job)
{
    bool space_errno = job->saved_errno == ENOSPC || job->saved_errno == EDQUOT || job->saved_errno == EFBIG;
    return space_errno &&
           (job->cause == FAILURE_OPEN || job->cause == FAILURE_WRITE_SHORT || job->cause == FAILURE_PLACE);
}

// Takes back, in package order, the files that are done; writes again, on
// this thread, each that was held back or failed for space beside others.
static void retire_files(InstallState *state)
{
    FilePool *pool = &state->pool;
    FileOffset done = pool->retired;
    while (done < pool->submitted && __atomic_load_n(&job_at(pool, done)->finished, __ATOMIC_ACQUIRE))
        done++;
    for (; pool->retired < done; __atomic_store_n(&pool->retired, pool->retired + 1, __ATOMIC_RELAXED)) {
        FileJob *job = job_at(pool, pool->retired);
        // Every file before it is done: what it finds now is what one
        // thread would have found. Alone, nothing is held back.
        if (!PLATFORM_ONE_THREAD && job->redo && !state->content_read_failed) {
            if (!pool->drained)
                drain_writers(state);
            job->done_bytes = 0;
            job->cause = FAILURE_NONE;
            job->saved_errno = 0;
            job->read_failed = false;
            job->redo = false;
            job->placed_new = false;
            write_file(&state->writer, job);
        }
        if (!PLATFORM_ONE_THREAD && pool->keys && job->dir >= 0)
            remove_key(pool, (int32_t)(pool->retired % pool->capacity));
        if (job->close_dir) {
            dir_close(job->dir);
            pool->dirs_held--;
        }
        // Nothing behind a content that could not be read counts.
        if (state->content_read_failed || job->cause == FAILURE_NONE)
            continue;
        note_failure(state, job->path, job->cause, job->saved_errno, 0, update_skips_record(&job->walk, &job->record),
                     job->index);
        state->content_read_failed = job->read_failed;
    }
    if (!PLATFORM_ONE_THREAD && pool->writers > 0)
        show_walk_progress(state);
}

// Opens the unit being filled to the writers.
static void publish_unit(FilePool *pool)
{
    if (pool->unit_start == pool->submitted)
        return;
    job_at(pool, pool->unit_start)->unit_length = (int)(pool->submitted - pool->unit_start);
    work_lock();
    pool->published = pool->submitted;
    work_wake_one(WAITER_WORKER);
    work_unlock();
    pool->unit_start = pool->submitted;
    pool->unit_bytes = 0;
}

// Writes the unit of count jobs from first, and marks each done. The
// contents of a unit of small files are read from the installer at once.
static void write_unit(InstallState *state, FileWriter *writer, FileOffset first, int count)
{
    FilePool *pool = &state->pool;
    FileJob *head = job_at(pool, first), *tail = job_at(pool, first + count - 1);
    FileOffset span = tail->content_offset + (FileOffset)tail->record.size - head->content_offset;
    writer->span_length = 0;
    // A read that fails is a failure, as anywhere in the run, never retried
    // piece by piece: it is the unit's first file's, and the walk ends there.
    bool span_failed = false;
    int span_errno = 0;
    if (count > 1 && !writer->reads_block && span <= writer->window_size) {
        if (read_package_bytes(writer->reader, head->content_offset, writer->window, span) == 0) {
            writer->span_start = head->content_offset;
            writer->span_length = span;
        } else {
            span_failed = true;
            span_errno = errno;
        }
    }
    // Threads reading apart defeat the system's own read-ahead, which
    // follows one reader; from a cold cache a large content is asked for
    // whole.
    if (span > writer->window_size)
        advise_package_soon(writer->reader, head->content_offset, span);
    for (int i = 0; i < count; i++) {
        FileJob *job = job_at(pool, first + i);
        if (file_held_back(writer, job)) {
            job->redo = true;
        } else if (span_failed) {
            job->read_failed = true;
            job->cause = FAILURE_CONTENT_READ;
            job->saved_errno = span_errno;
        } else {
            write_file(writer, job);
        }
        bool for_space = failed_for_space(job);
        if (job->read_failed || for_space) {
            job->redo = for_space;
            FileOffset *mark = job->read_failed ? &pool->stop_after : &pool->alone_from;
            work_lock();
            if (first + i < *mark)
                __atomic_store_n(mark, first + i, __ATOMIC_RELAXED);
            work_unlock();
        }
        // The job is the walk's again from here on. The walk waits for one
        // file, and is woken when the unit that holds it is done: it says
        // it waits before it looks at that file, and this looks whether it
        // waits after the unit's last file is done, so one of the two sees
        // the other.
        __atomic_store_n(&job->finished, true, __ATOMIC_SEQ_CST);
        if (i == count - 1 && __atomic_load_n(&pool->walk_waiting, __ATOMIC_SEQ_CST)) {
            FileOffset awaited = __atomic_load_n(&pool->awaited, __ATOMIC_RELAXED);
            if (awaited >= first && awaited < first + count) {
                work_lock();
                work_wake(WAITER_WALK);
                work_unlock();
            }
        }
    }
    writer->span_length = 0;
}

// Whether a thread fills the directory with a unit of several files.
static bool dir_busy(const FilePool *pool, int dir)
{
    for (int i = 0; i <= pool->writers; i++)
        if (pool->busy_dirs[i] == dir)
            return true;
    return false;
}

// Takes, for the thread of the index (0 for the walk), the first unit open
// to the writers that may start now, with the lock held. A unit of several
// files waits while another fills its directory, since ext4 makes files in
// one directory slower from several threads than from one, and while
// SMALL_UNITS_AT_ONCE are written: on one filesystem, threads beyond about
// 8 make files no faster, and spin on its locks. Returns its first job and
// sets count, or returns -1 when there is none.
static FileOffset claim_unit(FilePool *pool, int index, int *count)
{
    int filling = 0;
    for (int i = 0; i <= pool->writers; i++)
        filling += pool->busy_dirs[i] >= 0;
    for (FileOffset first = pool->claimed; first < pool->published; first += job_at(pool, first)->unit_length) {
        FileJob *head = job_at(pool, first);
        bool several = head->unit_length > 1 && head->dir >= 0;
        if (head->unit_taken || (several && (filling >= SMALL_UNITS_AT_ONCE || dir_busy(pool, head->dir))))
            continue;
        head->unit_taken = true;
        while (pool->claimed < pool->published && job_at(pool, pool->claimed)->unit_taken)
            pool->claimed += job_at(pool, pool->claimed)->unit_length;
        pool->busy_dirs[index] = several ? head->dir : -1;
        *count = head->unit_length;
        return first;
    }
    return -1;
}

// Writes a unit that no writer has taken yet, or else waits until the job
// is done or a unit of the writers' is. Work is done here rather than
// waited for, so the walk never waits on a writer that could not be started.
static void work_or_wait(InstallState *state, FileOffset awaited)
{
    FilePool *pool = &state->pool;
    work_lock();
    int count;
    FileOffset first = claim_unit(pool, 0, &count);
    if (first >= 0) {
        work_unlock();
        write_unit(state, &state->writer, first, count);
        work_lock();
        pool->busy_dirs[0] = -1;
        // A unit passed over for this one may start now, and the walk
        // may not be the one to look.
        if (pool->claimed < pool->published)
            work_wake_one(WAITER_WORKER);
        work_unlock();
        return;
    }
    __atomic_store_n(&pool->awaited, awaited, __ATOMIC_RELAXED);
    __atomic_store_n(&pool->walk_waiting, true, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&job_at(pool, awaited)->finished, __ATOMIC_SEQ_CST))
        work_wait(WAITER_WALK);
    __atomic_store_n(&pool->walk_waiting, false, __ATOMIC_RELAXED);
    work_unlock();
}

// Waits until the files up to the count are taken back.
static void wait_for_files(InstallState *state, FileOffset retired)
{
    FilePool *pool = &state->pool;
    publish_unit(pool);
    for (;;) {
        retire_files(state);
        if (pool->retired >= retired)
            return;
        work_or_wait(state, pool->retired);
    }
}

bool settle_files(InstallState *state)
{
    FilePool *pool = &state->pool;
    // Alone, each file is taken back as it is written.
    if (PLATFORM_ONE_THREAD || pool->retired == pool->submitted)
        return false;
    wait_for_files(state, pool->submitted);
    return true;
}

void settle_files_to(InstallState *state, int64_t count)
{
    if (state->pool.retired < count)
        wait_for_files(state, count);
}

FileJob *take_file_job(InstallState *state)
{
    FilePool *pool = &state->pool;
    // Half the ring is let go at a time, so that the walk and the writers
    // do not meet at every file.
    if (!PLATFORM_ONE_THREAD && pool->submitted - pool->retired == pool->capacity)
        wait_for_files(state, pool->submitted - pool->capacity / 2);
    FileJob *job = job_at(pool, pool->submitted);
    memset(job, 0, sizeof *job);
    job->number = pool->submitted;
    return job;
}

void submit_file(InstallState *state)
{
    FilePool *pool = &state->pool;
    FileJob *job = job_at(pool, pool->submitted);
    if (job->dir >= 0)
        pool->dir_last_job = pool->submitted;
    // Short of space, the rest is written in package order by the walk
    // alone, as by one thread, once the files in flight are done: from the
    // first file that failed for space, or after a command that left less
    // room than the package needs.
    bool alone = PLATFORM_ONE_THREAD || pool->writers == 0;
    if (!alone && __atomic_load_n(&pool->alone_from, __ATOMIC_RELAXED) != FILE_OFFSET_MAX) {
        settle_files(state);
        if (state->content_read_failed)
            return;
        if (job->dir >= 0)
            add_key(pool, (int32_t)(pool->submitted % pool->capacity));
        alone = true;
    }
    if (alone) {
        write_file(&state->writer, job);
        job->finished = true;
        pool->submitted++;
        pool->unit_start = pool->submitted;
        retire_files(state);
        return;
    }
    if (job->dir >= 0)
        add_key(pool, (int32_t)(pool->submitted % pool->capacity));
    // A unit holds files of one directory.
    if (pool->unit_start < pool->submitted && job_at(pool, pool->unit_start)->dir != job->dir)
        publish_unit(pool);
    pool->submitted++;
    pool->unit_bytes += (FileOffset)job->record.size;
    if (pool->submitted - pool->unit_start >= UNIT_FILES || pool->unit_bytes >= UNIT_BYTES)
        publish_unit(pool);
    retire_files(state);
}

void check_room_left(InstallState *state)
{
    FilePool *pool = &state->pool;
    if (PLATFORM_ONE_THREAD || pool->writers == 0 || pool->alone_from != FILE_OFFSET_MAX)
        return;
    DiskSpace space;
    if (dir_free_space(".", &space) != 0)
        return;
    if ((space.bytes >= 0 && space.bytes < pool->need_bytes) || (space.inodes >= 0 && space.inodes < pool->need_entries))
        __atomic_store_n(&pool->alone_from, pool->submitted, __ATOMIC_RELAXED);
}

void release_dir(InstallState *state, int dir)
{
    FilePool *pool = &state->pool;
    // Alone, the walk has written each file before it goes on.
    if (!PLATFORM_ONE_THREAD && pool->dir_last_job >= pool->retired && pool->dir_last_job < pool->submitted) {
        job_at(pool, pool->dir_last_job)->close_dir = true;
    } else {
        dir_close(dir);
        pool->dirs_held--;
    }
    pool->dir_last_job = -1;
}

// A writer thread: units until the walk is done.
static void run_writer(InstallState *state, int number)
{
    FilePool *pool = &state->pool;
    // Its own from the start: the walk's writer is the walk's to change
    // while this thread starts.
    FileWriter writer;
    memset(&writer, 0, sizeof writer);
    writer.reader = state->writer.reader;
    writer.state = state;
    writer.pool = pool;
    writer.slot = INTERRUPT_SLOT_TARGET + number;
    writer.window_size = WRITER_WINDOW;
    writer.window = (unsigned char *)memory_allocate(WRITER_WINDOW);
    // Without a window, the walk does this writer's share.
    if (!writer.window)
        return;
    work_lock();
    for (;;) {
        int count;
        FileOffset first = claim_unit(pool, number, &count);
        if (first < 0) {
            if (pool->ending)
                break;
            work_wait(WAITER_WORKER);
            continue;
        }
        work_unlock();
        write_unit(state, &writer, first, count);
        work_lock();
        // The thread that ends a unit looks for the next itself: a unit
        // passed over for this one's directory or for the count may start.
        pool->busy_dirs[number] = -1;
    }
    work_unlock();
    free(writer.window);
}

// What the threads of a run share: the state, and the walk to run.
struct WriterRun {
    InstallState *state;
    void (*walk)(InstallState *state);
};

static void run_thread(void *context, int index)
{
    WriterRun *run = (WriterRun *)context;
    if (index > 0) {
        run_writer(run->state, index);
        return;
    }
    run->walk(run->state);
    settle_files(run->state);
    work_lock();
    run->state->pool.ending = true;
    work_wake(WAITER_WORKER);
    work_unlock();
}

// The writer threads: one for each processor the process may run on, up to
// FILE_WRITERS_MAX and to the writers that the package's work is worth, or
// as many as VEMO_THREADS asks for; none for one processor, or for a package
// worth one writer, where the walk writes faster by itself.
static int count_writers(const FilePool *pool)
{
    int count = cpu_count();
    if (count > pool->work_units)
        count = (int)pool->work_units;
    const char *asked = getenv("VEMO_THREADS");
    if (asked && *asked >= '1' && *asked <= '9') {
        count = 0;
        for (; *asked >= '0' && *asked <= '9' && count <= FILE_WRITERS_MAX; asked++)
            count = count * 10 + (*asked - '0');
    }
    if (count > FILE_WRITERS_MAX)
        count = FILE_WRITERS_MAX;
    if (count > file_threads_max())
        count = file_threads_max();
    return count > 1 ? count : 0;
}

void run_with_writers(InstallState *state, void (*walk)(InstallState *state))
{
    FilePool *pool = &state->pool;
    static FileJob lone_job;
    FileWriter *writer = &state->writer;
    writer->window = state->copy_buffer;
    writer->window_size = COPY_WINDOW;
    writer->reader = &state->reader;
    writer->state = state;
    writer->reads_block = true;
    writer->slot = INTERRUPT_SLOT_TARGET;
    pool->stop_after = FILE_OFFSET_MAX;
    pool->alone_from = FILE_OFFSET_MAX;
    pool->dir_last_job = -1;
    for (int i = 0; i <= FILE_WRITERS_MAX; i++)
        pool->busy_dirs[i] = -1;
    pool->writers = pool->alone || PLATFORM_ONE_THREAD ? 0 : count_writers(pool);
    // Each writer holds a file open, and the files in flight their
    // directories: under a low limit on handles, fewer directories at once,
    // or none of it.
    int spare = file_handles_max() - HANDLES_KEPT - pool->writers;
    pool->dirs_held_max = spare < DIRS_HELD_MAX ? spare : DIRS_HELD_MAX;
    if (pool->dirs_held_max < 2) {
        pool->writers = 0;
        pool->dirs_held_max = DIRS_HELD_MAX;
    }
    if (pool->writers > 0) {
        pool->jobs = (FileJob *)memory_allocate(FILE_JOBS * sizeof *pool->jobs);
        pool->keys = (int32_t *)memory_allocate(KEY_SLOTS * sizeof *pool->keys);
        if (!pool->jobs || !pool->keys) {
            free(pool->jobs);
            free(pool->keys);
            pool->jobs = 0;
            pool->keys = 0;
            pool->writers = 0;
        }
    }
    // The walk alone moves the bar with its copies, and copies large
    // contents in the system, which is quicker for one thread; for several,
    // reads and writes through their own windows measured quicker. A file
    // made without a name goes on the filesystem's list of files to drop
    // after a crash, which ext4 keeps under one lock: several writers
    // measured quicker with named temporaries, one thread slower.
    writer->pool = pool->writers > 0 ? pool : 0;
    if (PLATFORM_ONE_THREAD || pool->writers == 0) {
        // The walk writes each file as it comes, one at a time.
        pool->jobs = &lone_job;
        pool->capacity = 1;
        walk(state);
        pool->jobs = 0;
        return;
    }
    pool->capacity = FILE_JOBS;
    memset(pool->keys, 0xFF, KEY_SLOTS * sizeof *pool->keys);
    WriterRun run = {state, walk};
    run_parallel(pool->writers + 1, run_thread, &run);
    free(pool->jobs);
    free(pool->keys);
    pool->jobs = 0;
    pool->keys = 0;
}
