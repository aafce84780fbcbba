// Where the stub's executable image ends, from the image's own headers, so
// that the bytes between it and the first record can be told apart: none
// (a package without an integrity block), a block, or damage.
#include "package/package.h"

#include <errno.h>
#include <string.h>

enum {
    ELF_HEADER_MAX = 64,
    ELF_ENTRIES_MAX = 1024,  // more headers than any stub has: not one of ours
    ELF_SECTION_NOBITS = 8,  // takes no bytes in the file
};

static uint64_t read_le64(const unsigned char *bytes)
{
    return (uint64_t)read_le32(bytes) | (uint64_t)read_le32(bytes + 4) << 32;
}

// A field of an ELF header or entry: 4 bytes wide in 32-bit files, 8 in
// 64-bit ones.
static uint64_t read_word(const unsigned char *bytes, bool wide)
{
    return wide ? read_le64(bytes) : read_le32(bytes);
}

static uint64_t larger(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

enum : uint64_t { TABLE_UNREADABLE = UINT64_MAX };

// The end of the farthest entry of a table, or TABLE_UNREADABLE (errno set,
// 0 when the table runs past the end of the file).
// Each entry's offset and size stand at the given places inside it.
static uint64_t table_end(const PackageSource *source, uint64_t table, uint64_t count, uint64_t entry_size,
                          int offset_at, int size_at, bool wide, bool sections)
{
    uint64_t end = 0;
    unsigned char entry[ELF_HEADER_MAX];
    for (uint64_t i = 0; i < count; i++) {
        if (source_read_at(source, entry, (int64_t)entry_size, (int64_t)(table + i * entry_size)) != 0)
            return TABLE_UNREADABLE;
        if (sections && read_le32(entry + 4) == ELF_SECTION_NOBITS)
            continue;
        end = larger(end, read_word(entry + offset_at, wide) + read_word(entry + size_at, wide));
    }
    return end;
}

int measure_image_length(const PackageSource *source, int64_t *length)
{
    *length = -1;
    unsigned char header[ELF_HEADER_MAX];
    if (source_length(source) < ELF_HEADER_MAX)
        return 0;
    if (source_read_at(source, header, ELF_HEADER_MAX, 0) != 0)
        return -1;
    if (memcmp(header, "\x7f" "ELF", 4) != 0)
        return 0;
    // Little-endian files only, 32 or 64 bits.
    bool wide = header[4] == 2;
    if ((header[4] != 1 && !wide) || header[5] != 1)
        return 0;
    uint64_t program_table = read_word(header + (wide ? 32 : 28), wide);
    uint64_t section_table = read_word(header + (wide ? 40 : 32), wide);
    const unsigned char *sizes = header + (wide ? 54 : 42);
    uint64_t program_size = read_le16(sizes), program_count = read_le16(sizes + 2);
    uint64_t section_size = read_le16(sizes + 4), section_count = read_le16(sizes + 6);
    uint64_t least_program = wide ? 56 : 32, least_section = wide ? 64 : 40;
    if ((program_count && (program_size < least_program || program_size > ELF_HEADER_MAX)) ||
        (section_count && (section_size < least_section || section_size > ELF_HEADER_MAX)) ||
        program_count > ELF_ENTRIES_MAX || section_count > ELF_ENTRIES_MAX)
        return 0;
    uint64_t end = wide ? 64 : 52;
    if (program_count) {
        end = larger(end, program_table + program_count * program_size);
        uint64_t loaded = table_end(source, program_table, program_count, program_size, wide ? 8 : 4,
                                    wide ? 32 : 16, wide, false);
        if (loaded == TABLE_UNREADABLE)
            return errno ? -1 : 0;
        end = larger(end, loaded);
    }
    if (section_count) {
        end = larger(end, section_table + section_count * section_size);
        uint64_t filled = table_end(source, section_table, section_count, section_size, wide ? 24 : 16,
                                    wide ? 32 : 20, wide, true);
        if (filled == TABLE_UNREADABLE)
            return errno ? -1 : 0;
        end = larger(end, filled);
    }
    if (end <= (uint64_t)INT64_MAX)
        *length = (int64_t)end;
    return 0;
}
