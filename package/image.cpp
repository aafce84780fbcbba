// Where the stub's executable image ends, from the image's own headers (ELF
// or PE), so that the bytes between it and the first record can be told
// apart: none (a package without an integrity block), a block, or damage.
#include "package/package.h"

#include <errno.h>
#include <string.h>

enum {
    PE_SECTIONS_MAX = 96,        // the most that the PE format allows
    PE_SECTION_SIZE = 40,
    PE_SYMBOL_SIZE = 18,
    PE_CERTIFICATE_ENTRY = 4,    // the data directory entry of the signature
    ELF_HEADER_MAX = 64,
    ELF_ENTRIES_MAX = 1024,  // more headers than any stub has: not one of ours
    ELF_SECTION_NOBITS = 8,  // takes no bytes in the file
};

#ifndef VEMO_DOS
// Each stub reads only its own kind of image, which is all that it measures;
// the package tool reads both.
#if !defined(VEMO_STUB) || defined(_WIN32)
#define IMAGE_READS_PE 1
#endif
#if !defined(VEMO_STUB) || !defined(_WIN32)
#define IMAGE_READS_ELF 1
#endif

static uint64_t larger(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

#ifdef IMAGE_READS_ELF
// A field of an ELF header or entry: 4 bytes wide in 32-bit files, 8 in
// 64-bit ones.
static uint64_t read_word(const unsigned char *bytes, bool wide)
{
    return wide ? read_le64(bytes) : read_le32(bytes);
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
        if (source_read_at(source, entry, (FileOffset)entry_size, (FileOffset)(table + i * entry_size)) != 0)
            return TABLE_UNREADABLE;
        if (sections && read_le32(entry + 4) == ELF_SECTION_NOBITS)
            continue;
        end = larger(end, read_word(entry + offset_at, wide) + read_word(entry + size_at, wide));
    }
    return end;
}
#endif

#ifdef IMAGE_READS_PE
// Reads count bytes at offset for a header. Returns 1 when they were read,
// 0 when the file ends before them (no image of ours), -1 on a read error.
static int header_read(const PackageSource *source, void *buffer, uint64_t count, uint64_t offset)
{
    if (offset + count > (uint64_t)source_length(source))
        return 0;
    return source_read_at(source, buffer, (FileOffset)count, (FileOffset)offset) == 0 ? 1 : -1;
}

// A PE image (a Windows executable) ends behind the last of its headers,
// its sections' raw data, its signature and its symbol table with the
// strings behind it.
static int pe_image_length(const PackageSource *source, const unsigned char *dos, FileOffset *length)
{
    uint64_t pe = read_le32(dos + 0x3C);
    unsigned char coff[24 + 112 + 8 * (PE_CERTIFICATE_ENTRY + 1)];
    int got = header_read(source, coff, 24 + 2, pe);
    if (got <= 0)
        return got;
    if (memcmp(coff, "PE\0\0", 4) != 0)
        return 0;
    uint64_t sections = read_le16(coff + 6), optional_size = read_le16(coff + 20);
    uint64_t symbols_at = read_le32(coff + 12), symbols = read_le32(coff + 16);
    uint16_t magic = read_le16(coff + 24);
    if ((magic != 0x10B && magic != 0x20B) || sections > PE_SECTIONS_MAX || optional_size < 64)
        return 0;
    // Where the data directories start in the optional header: the 32-bit
    // one has a shorter image base and stack sizes.
    uint64_t directories = magic == 0x20B ? 112 : 96;
    uint64_t optional_read = optional_size < directories + 8 * (PE_CERTIFICATE_ENTRY + 1)
                                 ? 64 : directories + 8 * (PE_CERTIFICATE_ENTRY + 1);
    if ((got = header_read(source, coff + 24, optional_read, pe + 24)) <= 0)
        return got;
    const unsigned char *optional = coff + 24;
    uint64_t end = larger(read_le32(optional + 60), pe + 24 + optional_size + sections * PE_SECTION_SIZE);
    if (optional_read > 64 && read_le32(optional + directories - 4) > PE_CERTIFICATE_ENTRY) {
        const unsigned char *certificate = optional + directories + 8 * PE_CERTIFICATE_ENTRY;
        if (read_le32(certificate + 4) > 0)
            end = larger(end, (uint64_t)read_le32(certificate) + read_le32(certificate + 4));
    }
    unsigned char table[PE_SECTIONS_MAX * PE_SECTION_SIZE];
    if ((got = header_read(source, table, sections * PE_SECTION_SIZE, pe + 24 + optional_size)) <= 0)
        return got;
    for (uint64_t i = 0; i < sections; i++) {
        const unsigned char *section = table + i * PE_SECTION_SIZE;
        if (read_le32(section + 16) > 0)
            end = larger(end, (uint64_t)read_le32(section + 20) + read_le32(section + 16));
    }
    if (symbols_at > 0) {
        unsigned char strings[4];
        uint64_t strings_at = symbols_at + symbols * PE_SYMBOL_SIZE;
        if ((got = header_read(source, strings, 4, strings_at)) <= 0)
            return got;
        end = larger(end, strings_at + read_le32(strings));
    }
    *length = (FileOffset)end;
    return 0;
}
#endif

int measure_image_length(const PackageSource *source, FileOffset *length)
{
    *length = -1;
    unsigned char header[ELF_HEADER_MAX];
    if (source_length(source) < ELF_HEADER_MAX)
        return 0;
    if (source_read_at(source, header, ELF_HEADER_MAX, 0) != 0)
        return -1;
#ifdef IMAGE_READS_PE
    if (memcmp(header, "MZ", 2) == 0)
        return pe_image_length(source, header, length);
#endif
#ifdef IMAGE_READS_ELF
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
    if (end <= (uint64_t)FILE_OFFSET_MAX)
        *length = (FileOffset)end;
#endif
    return 0;
}
#else
// The DOS stub reads no other stub than itself: an MZ executable whose
// header's page count and bytes in the last page give the image's length.
int measure_image_length(const PackageSource *source, FileOffset *length)
{
    *length = -1;
    unsigned char header[6];
    if (source_length(source) < (FileOffset)sizeof header)
        return 0;
    if (source_read_at(source, header, sizeof header, 0) != 0)
        return -1;
    unsigned last = read_le16(header + 2), pages = read_le16(header + 4);
    if (memcmp(header, "MZ", 2) != 0 || pages == 0 || last >= 512)
        return 0;
    *length = (FileOffset)pages * 512 - (last ? 512 - last : 0);
    return 0;
}
#endif
