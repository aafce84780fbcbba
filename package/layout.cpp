// The trailer and the tiling check: an intact package is records and
// contents that fill the bytes from the first record to the trailer exactly.
#include "package/package.h"

#include "platform/platform.h"

#include <string.h>

static int layout_fail(PackageLayout *layout, int fault, int64_t offset)
{
    layout->fault = fault;
    layout->fault_offset = offset;
    return -1;
}

// Headers are read in blocks, so that a package of many small files costs
// one read for dozens of records; a large content is passed over. The block
// is shared, so one cursor is read at a time.
enum { CURSOR_BLOCK = 65536 };
static unsigned char cursor_block[CURSOR_BLOCK];

void open_package_cursor(PackageCursor *cursor, int handle, int64_t first_record, int64_t end)
{
    cursor->handle = handle;
    cursor->offset = first_record;
    cursor->end = end;
    cursor->block_start = 0;
    cursor->block_length = 0;
}

int next_package_record(PackageCursor *cursor, PackageRecord *record, int *fault)
{
    int64_t offset = cursor->offset;
    if (offset >= cursor->end)
        return 0;
    if (cursor->end - offset < PACKAGE_RECORD_SIZE) {
        *fault = PACKAGE_HEADER_CUT;
        return -1;
    }
    if (offset < cursor->block_start || offset + PACKAGE_RECORD_SIZE > cursor->block_start + cursor->block_length) {
        int64_t wanted = cursor->end - offset < CURSOR_BLOCK ? cursor->end - offset : (int64_t)CURSOR_BLOCK;
        cursor->block_length = file_read_at(cursor->handle, cursor_block, wanted, offset);
        cursor->block_start = offset;
        if (cursor->block_length < PACKAGE_RECORD_SIZE) {
            cursor->block_length = 0;
            *fault = PACKAGE_READ_FAILED;
            return -1;
        }
    }
    decode_record(cursor_block + (offset - cursor->block_start), record);
    int64_t content = record->kind == PKG_FILE ? (int64_t)record->size : 0;
    if (content > cursor->end - offset - PACKAGE_RECORD_SIZE) {
        *fault = PACKAGE_CONTENT_CUT;
        return -1;
    }
    cursor->offset = offset + PACKAGE_RECORD_SIZE + content;
    return 1;
}

int check_package_layout(int handle, PackageLayout *layout)
{
    memset(layout, 0, sizeof *layout);
    layout->length = file_length(handle);
    if (layout->length < 0)
        return layout_fail(layout, PACKAGE_READ_FAILED, 0);
    int64_t end = layout->length - PACKAGE_TRAILER_SIZE;
    if (end < 0)
        return layout_fail(layout, PACKAGE_NO_TRAILER, 0);
    unsigned char trailer[PACKAGE_TRAILER_SIZE];
    if (file_read_at(handle, trailer, PACKAGE_TRAILER_SIZE, end) != PACKAGE_TRAILER_SIZE)
        return layout_fail(layout, PACKAGE_NO_TRAILER, end);
    layout->first_record = read_le32(trailer);
    if (layout->first_record > end)
        return layout_fail(layout, PACKAGE_OFFSET_PAST_END, layout->first_record);

    PackageCursor cursor;
    open_package_cursor(&cursor, handle, layout->first_record, end);
    PackageRecord record;
    int fault = PACKAGE_INTACT;
    int64_t offset = cursor.offset;
    int got;
    while ((got = next_package_record(&cursor, &record, &fault)) == 1) {
        layout->records++;
        layout->content_bytes += cursor.offset - offset - PACKAGE_RECORD_SIZE;
        offset = cursor.offset;
    }
    return got == 0 ? 0 : layout_fail(layout, fault, offset);
}

const char *describe_package_fault(int fault)
{
    switch (fault) {
    case PACKAGE_INTACT:
        return "the package is intact";
    case PACKAGE_NO_TRAILER:
        return "the file is too short to hold a package trailer";
    case PACKAGE_OFFSET_PAST_END:
        return "the trailer points past the end of the package";
    case PACKAGE_HEADER_CUT:
        return "a record header is cut short by the end of the package";
    case PACKAGE_CONTENT_CUT:
        return "a file's content runs past the end of the package";
    case PACKAGE_READ_FAILED:
        return "the file could not be read";
    default:
        return "the package is damaged";
    }
}

int check_package_path(const char *name)
{
    if (name[0] == '\\' || name[0] == '/')
        return -1;
    if (name[0] != '\0' && name[1] == ':')
        return -1;
    const char *level = name;
    for (;;) {
        size_t length = strcspn(level, "\\/");
        if (length == 2 && level[0] == '.' && level[1] == '.')
            return -1;
        if (level[length] == '\0')
            return 0;
        level += length + 1;
    }
}
