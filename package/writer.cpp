// Writing a package behind a stub: records, contents and the trailer.
#include "package/package.h"

#include "platform/platform.h"

#include <errno.h>

static int write_all(int handle, const void *bytes, FileOffset count)
{
    FileOffset written = file_write(handle, bytes, count);
    if (written == count)
        return 0;
    // A short write need not set errno, so it is reported as a full disk; after a negative result
    // errno stays as file_write left it.
    if (written >= 0)
        errno = ENOSPC;
    return -1;
}

int write_record(int handle, const PackageRecord *record)
{
    unsigned char bytes[PACKAGE_RECORD_SIZE];
    encode_record(record, bytes);
    return write_all(handle, bytes, PACKAGE_RECORD_SIZE);
}

// The count must match the size in the file's record, because the reader finds the next record by
// stepping over that many bytes.
int write_content(int handle, const void *bytes, FileOffset count)
{
    return write_all(handle, bytes, count);
}

// Goes after the last record and its content: the reader looks for it at the file's end, or just
// before a signature block.
int write_trailer(int handle, uint32_t first_record)
{
    unsigned char bytes[PACKAGE_TRAILER_SIZE];
    write_le32(bytes, first_record);
    return write_all(handle, bytes, PACKAGE_TRAILER_SIZE);
}
