// The tiling check: an intact package is records and contents that fill the
// bytes from the first record to the trailer exactly, with an integrity
// block or nothing between the stub and the first record.
#include "package/package.h"

#include <string.h>

// Success leaves the reader open for a walk: the caller hands each entry to count_layout_entry and
// ends with close_package_layout. A failed open has already gone through that close, so the caller
// just returns.
int open_package_layout(PackageReader *reader, const PackageSource *source, PackageLayout *layout)
{
    memset(layout, 0, sizeof *layout);
    int fault = PACKAGE_INTACT;
    int opened = open_package_reader(reader, source, &fault);
    // Copied before the result is looked at, so that a failed open also leaves in the layout what
    // the reader holds.
    layout->length = reader->length;
    layout->first_record = reader->first_record;
    layout->signature_offset = reader->signature_offset;
    return opened == 0 ? 0 : close_package_layout(reader, source, layout, -1, fault);
}

// Adds to totals that open_package_layout zeroed: entries of 100 and 50 content bytes give 2
// records and 150 bytes.
void count_layout_entry(PackageLayout *layout, const PackageEntry *entry)
{
    layout->records++;
    layout->content_bytes += entry->content_size;
}

// Here got is the walk's last result: 0 when the records ended as they should, anything else a
// failure that fault names.
int close_package_layout(PackageReader *reader, const PackageSource *source, PackageLayout *layout, int got, int fault)
{
    if (got == 0) {
        rewind_package_reader(reader);
        // Needs first_record and signature_offset from the open. It checks the block's own hash;
        // comparing the pieces is left to verify_package_block.
        return locate_package_block(source, layout);
    }
    layout->fault = fault;
    layout->read_errno = reader->read_errno;
    // Taken ahead of the rewind, while the reader still stands where it stopped.
    layout->fault_offset = reader->offset;
    rewind_package_reader(reader);
    return -1;
}

int check_package_layout(PackageReader *reader, const PackageSource *source, PackageLayout *layout)
{
    if (open_package_layout(reader, source, layout) != 0)
        return -1;
    PackageEntry entry;
    int fault = PACKAGE_INTACT, got;
    while ((got = next_package_entry(reader, &entry, &fault)) == 1)
        count_layout_entry(layout, &entry);
    return close_package_layout(reader, source, layout, got, fault);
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
    case PACKAGE_BLOCK_DAMAGED:
        return "the bytes between the stub and the first record are no valid integrity block";
    case PACKAGE_NO_MEMORY:
        return "there was not enough memory to check it";
    case PACKAGE_CHANGED:
        return "bytes differ from what the integrity block holds: the installer was changed after it was built";
    default:
        return "the package is damaged";
    }
}
