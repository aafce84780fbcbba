// The integrity block: its layout, finding it in front of the first record,
// and the hashes of the installer's pieces, computed on every processor,
// with which the installer and vemopkg check it and vemopkg writes it.
//
//   0   8   magic "VEMOSUMS"
//   8   2   version, 1
//   10  2   hash, 1: XXH3 64 bits, each piece seeded with its number
//   12  4   piece size
//   16  8   covered bytes: the installer file without the block (and
//           without a signature block behind the trailer)
//   24  8   piece count
//   32  8   block hash: XXH3 64 bits of the whole block, these 8 bytes zero
//   40  8n  the pieces' hashes
//   ... 8   the block's length
//   ... 8   magic again, so that the block is found from its end too
//
// The pieces are cut from the covered bytes: the stub's image, then
// everything from the first record to the end of the file.
#include "package/package.h"

#include "platform/platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#ifdef VEMO_DOS
// libxxhash inlined is some 4 KB of 16-bit code; the stub's own is smaller.
#define HASH_WIDE 0

static uint64_t xxh3(const void *bytes, size_t count, uint64_t seed)
{
    return hash_xxh3(bytes, count, seed);
}
#else
// Where the processor has AVX2 (looked at as the check starts), a piece is
// hashed on its wider registers in about half the time. The Windows stub
// keeps the loop that every x86-64 has, since its compiler does not align a
// stack for the wider registers.
#define XXH_INLINE_ALL
#if defined(__x86_64__) && !defined(_WIN32)
#define XXH_DISPATCH_AVX2 1
#define XXH_ACC_ALIGN 32
#define XXH_TARGET_AVX2 __attribute__((target("avx2")))
#define HASH_WIDE 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define HASH_WIDE 0
#endif
#include <xxhash.h>

static uint64_t xxh3(const void *bytes, size_t count, uint64_t seed)
{
    return XXH3_64bits_withSeed(bytes, count, (XXH64_hash_t)seed);
}
#endif

enum {
    PIECE_RUN = 16,        // pieces that a thread claims at once: a stretch of 1 MiB read in order
    THREAD_PIECES = 64,    // pieces of work that a thread must have to be worth starting
};

// The pieces that cover the bytes, counted so that no sum passes the offsets.
static FileOffset count_pieces(FileOffset covered_bytes, FileOffset piece_size)
{
    return covered_bytes / piece_size + (covered_bytes % piece_size != 0);
}

FileOffset measure_block_length(FileOffset covered_bytes, FileOffset piece_size)
{
    FileOffset pieces = count_pieces(covered_bytes, piece_size);
    // A block that the offsets cannot hold is no block's length.
    if (pieces > (FILE_OFFSET_MAX - PACKAGE_BLOCK_HEADER - PACKAGE_BLOCK_FOOTER) / 8)
        return -1;
    return PACKAGE_BLOCK_HEADER + 8 * pieces + PACKAGE_BLOCK_FOOTER;
}

// The hash over the block's bytes, its own field taken as zero.
static uint64_t hash_block(unsigned char *block, FileOffset length)
{
    unsigned char stored[8];
    memcpy(stored, block + 32, 8);
    memset(block + 32, 0, 8);
    uint64_t hash = xxh3(block, (size_t)length, 0);
    memcpy(block + 32, stored, 8);
    return hash;
}

#if HASH_WIDE
// Whether the processor has AVX2 and the system keeps its registers across
// a switch of threads (OSXSAVE, and the SSE and AVX state in XCR0).
__attribute__((target("xsave"))) static bool cpu_hashes_wide(void)
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX) || (_xgetbv(0) & 6) != 6)
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

// A piece longer than the short forms, on the AVX2 loop, inlined whole
// here: built for size, the loop calls a function for every 64 bytes, and
// the check took 1.36 of its floor where inlined it took 1.16 to 1.22, for
// some 1 KiB of the stub.
XXH_TARGET_AVX2 __attribute__((flatten)) static uint64_t hash_long_wide(const unsigned char *bytes, size_t count, uint64_t seed)
{
    return XXH3_hashLong_64b_withSeed_internal(bytes, count, seed, XXH3_accumulate_512_avx2, XXH3_scrambleAcc_avx2,
                                               XXH3_initCustomSecret_avx2);
}
#endif

// One piece's hash, seeded with its number; the same value on either loop.
static uint64_t hash_piece(const unsigned char *bytes, size_t count, uint64_t seed, bool wide)
{
#if HASH_WIDE
    if (wide && count > XXH3_MIDSIZE_MAX)
        return hash_long_wide(bytes, count, seed);
#endif
    (void)wide;
    return xxh3(bytes, count, seed);
}

// What the hashing threads share.
struct PieceWork {
    const PackageSource *source;
    FileOffset block_offset, block_length; // the bytes that the pieces leave out
    FileOffset covered, piece_size, piece_count;
    uint64_t *hashes;                      // one a piece, filled in
    unsigned char *buffers;                // a piece's room for each thread, in one block
    bool wide;                             // the processor hashes with AVX2
    FileOffset next_piece;                 // the first piece that no thread has claimed (under work_lock)
    int failed;                            // errno + 1 of a read that failed (under work_lock)
};

// Reads covered bytes: those in front of the block are where they stand,
// the others stand behind the block.
static int covered_read(const PieceWork *work, unsigned char *buffer, FileOffset count, FileOffset offset)
{
    if (offset < work->block_offset) {
        FileOffset before = work->block_offset - offset < count ? work->block_offset - offset : count;
        if (source_read_at(work->source, buffer, before, offset) != 0)
            return -1;
        buffer += before;
        count -= before;
        offset += before;
    }
    return source_read_at(work->source, buffer, count, offset + work->block_length);
}

// Claims the next run of pieces. Returns its first piece, or the piece count
// when none is left or a read has failed.
static FileOffset claim_pieces(PieceWork *work)
{
    work_lock();
    FileOffset first = work->failed ? work->piece_count : work->next_piece;
    if (first < work->piece_count)
        work->next_piece = first + PIECE_RUN;
    work_unlock();
    return first;
}

// A thread: runs of pieces claimed one after another until none is left,
// each piece read whole into the thread's own room and hashed in one go.
// Runs are claimed rather than dealt out beforehand, so that a thread that
// the system holds back leaves its share to the others.
static void hash_pieces(void *context, int index)
{
    PieceWork *work = (PieceWork *)context;
    unsigned char *piece_bytes = work->buffers + (size_t)index * (size_t)work->piece_size;
    for (FileOffset first; (first = claim_pieces(work)) < work->piece_count;) {
        FileOffset last = work->piece_count - first > PIECE_RUN ? first + PIECE_RUN : work->piece_count;
        for (FileOffset piece = first; piece < last; piece++) {
            FileOffset start = piece * work->piece_size;
            FileOffset count = work->covered - start > work->piece_size ? work->piece_size : work->covered - start;
            if (covered_read(work, piece_bytes, count, start) != 0) {
                int failed = errno + 1;
                work_lock();
                if (!work->failed)
                    work->failed = failed;
                work_unlock();
                return;
            }
            work->hashes[piece] = hash_piece(piece_bytes, (size_t)count, (uint64_t)piece, work->wide);
        }
    }
}

// Hashes every piece into hashes, on a thread for each processor but no
// more than the pieces keep busy: a thread costs more to start and end than
// hashing a few MiB. Short of memory for every thread's room, it takes fewer
// threads: slower, never wrong or refused. Returns 0, or -1 with errno (0
// when a read came short, ENOMEM when not even one thread's room could be
// had).
static int hash_all_pieces(PieceWork *work)
{
    FileOffset useful = work->piece_count / THREAD_PIECES;
    int threads = cpu_count();
    if (threads > useful)
        threads = useful > 1 ? (int)useful : 1;
    if (threads > 64)
        threads = 64;
    for (;;) {
        work->buffers = (unsigned char *)malloc((size_t)threads * (size_t)work->piece_size);
        if (work->buffers)
            break;
        if (threads == 1) {
            errno = ENOMEM;
            return -1;
        }
        threads /= 2;
    }
#if HASH_WIDE
    work->wide = cpu_hashes_wide();
#else
    work->wide = false;
#endif
    work->next_piece = 0;
    work->failed = 0;
    run_parallel(threads, hash_pieces, work);
    free(work->buffers);
    work->buffers = 0;
    if (work->failed) {
        errno = work->failed - 1;
        return -1;
    }
    return 0;
}

static int block_fault(PackageLayout *layout, int fault, FileOffset offset)
{
    layout->has_block = false;
    layout->fault = fault;
    layout->read_errno = fault == PACKAGE_READ_FAILED ? errno : 0;
    layout->fault_offset = offset;
    return -1;
}

static int block_damaged(PackageLayout *layout, FileOffset offset)
{
    return block_fault(layout, PACKAGE_BLOCK_DAMAGED, offset);
}

// Reads and checks the block at offset, of the length that the room in front
// of the first record gives. Returns 0 with the layout's block fields, or -1.
static int block_read(const PackageSource *source, PackageLayout *layout, FileOffset offset, FileOffset length)
{
    if (length < PACKAGE_BLOCK_HEADER + PACKAGE_BLOCK_FOOTER)
        return block_damaged(layout, offset);
    unsigned char header[PACKAGE_BLOCK_HEADER];
    if (source_read_at(source, header, PACKAGE_BLOCK_HEADER, offset) != 0)
        return block_fault(layout, PACKAGE_READ_FAILED, offset);
    FileOffset piece_size = read_le32(header + 12);
    uint64_t covered = read_le64(header + 16), pieces = read_le64(header + 24);
    // Every field must be what a block of exactly this room holds.
    if (memcmp(header, PACKAGE_BLOCK_MAGIC, 8) != 0 || read_le16(header + 8) != PACKAGE_BLOCK_VERSION ||
        read_le16(header + 10) != PACKAGE_BLOCK_HASH_XXH3 || piece_size <= 0 || piece_size > PACKAGE_PIECE_SIZE_MAX ||
        covered != (uint64_t)(layout->signature_offset - length) ||
        measure_block_length((FileOffset)covered, piece_size) != length ||
        pieces != (uint64_t)count_pieces((FileOffset)covered, piece_size))
        return block_damaged(layout, offset);
    unsigned char *block = (unsigned char *)malloc((size_t)length);
    if (!block)
        return block_fault(layout, PACKAGE_NO_MEMORY, offset);
    if (source_read_at(source, block, length, offset) != 0) {
        int saved = errno;
        free(block);
        errno = saved;
        return block_fault(layout, PACKAGE_READ_FAILED, offset);
    }
    bool whole = true;
    const unsigned char *footer = block + length - PACKAGE_BLOCK_FOOTER;
    whole = whole && read_le64(footer) == (uint64_t)length && memcmp(footer + 8, PACKAGE_BLOCK_MAGIC, 8) == 0 &&
            hash_block(block, length) == read_le64(block + 32);
    if (whole)
        layout->block_hash = read_le64(block + 32);
    free(block);
    if (!whole)
        return block_damaged(layout, offset);
    layout->has_block = true;
    layout->block_offset = offset;
    layout->block_length = length;
    layout->piece_size = piece_size;
    layout->piece_count = (FileOffset)pieces;
    return 0;
}

int locate_package_block(const PackageSource *source, PackageLayout *layout)
{
    layout->has_block = layout->block_verified = false;
    FileOffset first = layout->first_record;
    if (measure_image_length(source, &layout->image_length) != 0)
        return block_fault(layout, PACKAGE_READ_FAILED, 0);
    if (layout->image_length >= 0) {
        if (layout->image_length == first)
            return 0;
        // A package cannot start inside the stub: the trailer was changed.
        if (layout->image_length > first)
            return block_damaged(layout, first);
        return block_read(source, layout, layout->image_length, first - layout->image_length);
    }
    // A stub of unknown shape: the block ends right before the first record.
    unsigned char footer[PACKAGE_BLOCK_FOOTER];
    if (first < PACKAGE_BLOCK_FOOTER)
        return 0;
    if (source_read_at(source, footer, PACKAGE_BLOCK_FOOTER, first - PACKAGE_BLOCK_FOOTER) != 0)
        return block_fault(layout, PACKAGE_READ_FAILED, first - PACKAGE_BLOCK_FOOTER);
    if (memcmp(footer + 8, PACKAGE_BLOCK_MAGIC, 8) != 0)
        return 0;
    uint64_t length = read_le64(footer);
    if (length > (uint64_t)first)
        return block_damaged(layout, first - PACKAGE_BLOCK_FOOTER);
    return block_read(source, layout, first - (FileOffset)length, (FileOffset)length);
}

// The pieces' hashes as the block holds them. Returns them (malloc'ed), or
// null with errno: ENOMEM when they could not be had, else the read's.
static unsigned char *stored_hashes(const PackageSource *source, const PackageLayout *layout)
{
    unsigned char *bytes = (unsigned char *)malloc((size_t)(8 * layout->piece_count + 1));
    if (!bytes) {
        errno = ENOMEM;
        return 0;
    }
    if (source_read_at(source, bytes, 8 * layout->piece_count, layout->block_offset + PACKAGE_BLOCK_HEADER) != 0) {
        int saved = errno;
        free(bytes);
        errno = saved;
        return 0;
    }
    return bytes;
}

int verify_package_block(const PackageSource *source, PackageLayout *layout)
{
    if (!layout->has_block)
        return 0;
    PieceWork work;
    work.source = source;
    work.block_offset = layout->block_offset;
    work.block_length = layout->block_length;
    work.covered = layout->signature_offset - layout->block_length;
    work.piece_size = layout->piece_size;
    work.piece_count = layout->piece_count;
    work.hashes = (uint64_t *)malloc((size_t)(8 * layout->piece_count + 1));
    unsigned char *stored = work.hashes ? stored_hashes(source, layout) : 0;
    int result = 0;
    if (!work.hashes)
        errno = ENOMEM;
    if (!stored || hash_all_pieces(&work) != 0) {
        // Short of memory is no fault of the installer's, and no read error.
        bool no_memory = errno == ENOMEM;
        layout->fault = no_memory ? PACKAGE_NO_MEMORY : PACKAGE_READ_FAILED;
        layout->read_errno = no_memory ? 0 : errno;
        layout->fault_offset = layout->block_offset;
        result = -1;
    } else {
        for (FileOffset piece = 0; piece < layout->piece_count; piece++) {
            if (work.hashes[piece] == read_le64(stored + 8 * piece))
                continue;
            FileOffset start = piece * layout->piece_size;
            layout->fault = PACKAGE_CHANGED;
            layout->fault_offset = start < layout->block_offset ? start : start + layout->block_length;
            result = -1;
            break;
        }
    }
    layout->block_verified = result == 0;
    free(work.hashes);
    free(stored);
    return result;
}

int write_package_block(int handle, FileOffset block_offset, FileOffset block_length, FileOffset piece_size)
{
    PackageSource source;
    source_from_file(&source, handle);
    FileOffset length = source_length(&source);
    if (length < 0)
        return -1;
    PieceWork work;
    work.source = &source;
    work.block_offset = block_offset;
    work.block_length = block_length;
    work.covered = length - block_length;
    work.piece_size = piece_size;
    work.piece_count = count_pieces(work.covered, piece_size);
    if (measure_block_length(work.covered, piece_size) != block_length) {
        errno = EINVAL;
        return -1;
    }
    unsigned char *block = (unsigned char *)calloc(1, (size_t)block_length);
    work.hashes = (uint64_t *)malloc((size_t)(8 * work.piece_count + 1));
    int result = -1;
    if (block && work.hashes && hash_all_pieces(&work) == 0) {
        memcpy(block, PACKAGE_BLOCK_MAGIC, 8);
        write_le16(block + 8, PACKAGE_BLOCK_VERSION);
        write_le16(block + 10, PACKAGE_BLOCK_HASH_XXH3);
        write_le32(block + 12, (uint32_t)piece_size);
        write_le64(block + 16, (uint64_t)work.covered);
        write_le64(block + 24, (uint64_t)work.piece_count);
        for (FileOffset piece = 0; piece < work.piece_count; piece++)
            write_le64(block + PACKAGE_BLOCK_HEADER + 8 * piece, work.hashes[piece]);
        unsigned char *footer = block + block_length - PACKAGE_BLOCK_FOOTER;
        write_le64(footer, (uint64_t)block_length);
        memcpy(footer + 8, PACKAGE_BLOCK_MAGIC, 8);
        write_le64(block + 32, hash_block(block, block_length));
        if (file_write_at(handle, block, block_length, block_offset) == block_length)
            result = 0;
        else if (errno == 0)
            errno = ENOSPC;
    }
    int saved = errno;
    free(block);
    free(work.hashes);
    errno = saved;
    return result;
}
