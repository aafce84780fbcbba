// The one reader of a package: over a file or bytes in memory, it reads the
// trailer, then record headers front to back, stepping over contents, and
// knows where the package ends, so that a read that fails or comes short is
// always a fault and never taken for the end of the package.
#include "package/package.h"

#include "platform/platform.h"

#include <errno.h>
#include <string.h>

void source_from_file(PackageSource *source, int handle)
{
    source->handle = handle;
    source->bytes = 0;
    source->length = 0;
}

void source_from_memory(PackageSource *source, const void *bytes, FileOffset length)
{
    source->handle = -1;
    source->bytes = (const unsigned char *)bytes;
    source->length = length;
}

FileOffset source_length(const PackageSource *source)
{
    return PACKAGE_MEMORY_SOURCES && source->bytes ? source->length : file_length(source->handle);
}

int source_read_at(const PackageSource *source, void *buffer, FileOffset count, FileOffset offset)
{
    if (count <= 0)
        return 0;
    FileOffset got;
    if (PACKAGE_MEMORY_SOURCES && source->bytes) {
        FileOffset available = offset >= 0 && offset < source->length ? source->length - offset : 0;
        got = count < available ? count : available;
        if (got > 0)
            memcpy(buffer, source->bytes + offset, (size_t)got);
    } else {
        got = file_read_at(source->handle, buffer, count, offset);
    }
    if (got == count)
        return 0;
    if (got >= 0)
        errno = 0;
    return -1;
}

static int reader_fail(PackageReader *reader, int *fault, int which)
{
    reader->read_errno = which == PACKAGE_READ_FAILED ? errno : 0;
    *fault = which;
    return -1;
}

int open_package_reader(PackageReader *reader, const PackageSource *source, int *fault)
{
    reader->source = *source;
    reader->first_record = reader->offset = reader->end = 0;
    reader->block_start = reader->block_length = 0;
    reader->read_errno = 0;
    reader->length = reader->signature_offset = source_length(source);
    if (reader->length < 0)
        return reader_fail(reader, fault, PACKAGE_READ_FAILED);
    reader->end = reader->length - PACKAGE_TRAILER_SIZE;
    if (reader->end < 0)
        return reader_fail(reader, fault, PACKAGE_NO_TRAILER);
    // The trailer and, where the file is signed, the signature block behind
    // it, in one read: the block is known by its closing magic. Its other
    // bytes are vemopkg verify's to judge.
    unsigned char tail[PACKAGE_TRAILER_SIZE + PACKAGE_SIGNATURE_SIZE];
    int tail_length = reader->length < (FileOffset)sizeof tail ? (int)reader->length : (int)sizeof tail;
    if (source_read_at(source, tail, tail_length, reader->length - tail_length) != 0) {
        reader->offset = reader->end;
        return reader_fail(reader, fault, PACKAGE_READ_FAILED);
    }
    const unsigned char *trailer = tail + tail_length - PACKAGE_TRAILER_SIZE;
    if (tail_length == (int)sizeof tail && memcmp(tail + sizeof tail - 8, PACKAGE_SIGNATURE_MAGIC, 8) == 0) {
        reader->signature_offset -= PACKAGE_SIGNATURE_SIZE;
        reader->end -= PACKAGE_SIGNATURE_SIZE;
        memcpy(reader->key_id, tail + PACKAGE_TRAILER_SIZE + PACKAGE_KEY_ID_AT, PACKAGE_KEY_ID_SIZE);
        reader->key_id[PACKAGE_KEY_ID_SIZE] = '\0';
        trailer = tail;
    }
    reader->first_record = read_le32(trailer);
    reader->offset = reader->first_record;
    if (reader->first_record > reader->end)
        return reader_fail(reader, fault, PACKAGE_OFFSET_PAST_END);
    return 0;
}

void rewind_package_reader(PackageReader *reader)
{
    reader->offset = reader->first_record;
}

// The header's 26 bytes at offset, read into the block when they are not at
// hand. Returns them, or null when the read failed or came short.
static const unsigned char *header_at(PackageReader *reader, FileOffset offset)
{
    if (PACKAGE_MEMORY_SOURCES && reader->source.bytes)
        return reader->source.bytes + offset;
    if (offset < reader->block_start || offset + PACKAGE_RECORD_SIZE > reader->block_start + reader->block_length) {
        FileOffset wanted = reader->end - offset < PACKAGE_BLOCK_SIZE ? reader->end - offset : (FileOffset)PACKAGE_BLOCK_SIZE;
        reader->block_start = offset;
        reader->block_length = 0;
        if (source_read_at(&reader->source, reader->block, wanted, offset) != 0)
            return 0;
        reader->block_length = wanted;
    }
    return reader->block + (offset - reader->block_start);
}

int next_package_entry(PackageReader *reader, PackageEntry *entry, int *fault)
{
    FileOffset offset = reader->offset;
    if (offset >= reader->end)
        return 0;
    if (reader->end - offset < PACKAGE_RECORD_SIZE)
        return reader_fail(reader, fault, PACKAGE_HEADER_CUT);
    const unsigned char *header = header_at(reader, offset);
    if (!header)
        return reader_fail(reader, fault, PACKAGE_READ_FAILED);
    decode_record(header, &entry->record);
    entry->offset = offset;
    entry->content_offset = offset + PACKAGE_RECORD_SIZE;
    // Compared unsigned: a size of 2 GiB or more would be negative as a
    // 32-bit offset.
    uint32_t size = entry->record.kind == PKG_FILE ? entry->record.size : 0;
    if ((uint64_t)size > (uint64_t)(reader->end - entry->content_offset))
        return reader_fail(reader, fault, PACKAGE_CONTENT_CUT);
    entry->content_size = (FileOffset)size;
    reader->offset = entry->content_offset + entry->content_size;
    return 1;
}

int read_package_content(PackageReader *reader, FileOffset offset, void *buffer, FileOffset count)
{
    if (count <= 0)
        return 0;
    if (!(PACKAGE_MEMORY_SOURCES && reader->source.bytes) && offset >= reader->block_start &&
        offset + count <= reader->block_start + reader->block_length) {
        memcpy(buffer, reader->block + (offset - reader->block_start), (size_t)count);
        return 0;
    }
    if (source_read_at(&reader->source, buffer, count, offset) == 0)
        return 0;
    reader->read_errno = errno;
    return -1;
}

int read_package_bytes(const PackageReader *reader, FileOffset offset, void *buffer, FileOffset count)
{
    return source_read_at(&reader->source, buffer, count, offset);
}

void advise_package_sequential(const PackageReader *reader)
{
    if (!(PACKAGE_MEMORY_SOURCES && reader->source.bytes))
        file_advise_sequential(reader->source.handle);
}

void advise_package_soon(const PackageReader *reader, FileOffset offset, FileOffset length)
{
    if (!(PACKAGE_MEMORY_SOURCES && reader->source.bytes))
        file_advise_soon(reader->source.handle, offset, length);
}

const char *describe_read_failure(int read_errno)
{
    return read_errno ? strerror(read_errno) : "it came short";
}
