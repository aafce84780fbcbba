// The disk space that a run needs: the blocks and the entries that it would
// make in the current directory, each record taken through the run's own
// step.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <string.h>

// The most that the package would take at any moment. Each file takes its
// length rounded up to whole blocks, and is written whole beside the one it
// replaces, whose blocks come back only once the new one is renamed over
// it; each directory made takes a block. Looking at the disk (a file that
// keep mode keeps writes nothing, a replaced one gives its old blocks back,
// a directory or file already there is no new entry) costs a stat an entry,
// so it is done only when asked.
// The bytes that a length takes in whole blocks, which may pass
// FILE_OFFSET_MAX.
static int64_t blocks_taken(FileOffset length, FileOffset block)
{
    return ((int64_t)(length / block) + (length % block != 0)) * block;
}

int measure_space_need(PackageReader *reader, bool update_installation, FileOffset block, bool look_at_disk,
                       SpaceNeed *need, PackageLayout *layout)
{
    WalkState walk;
    init_walk_state(&walk, update_installation);
    PackageEntry entry;
    int fault, got;
    int64_t held = 0;
    // The progress marker of a fresh installation, and the run's lock.
    need->bytes = 0;
    need->entries = 2;
    need->files = 0;
    rewind_package_reader(reader);
    while ((got = next_package_entry(reader, &entry, &fault)) == 1) {
        if (layout)
            count_layout_entry(layout, &entry);
        int action = step_record(&walk, &entry.record);
        char path[TARGET_PATH_SIZE];
        // Nothing there, unless the disk is looked at.
        PathFacts facts = {};
        facts.length = -1;
        if (action == ACTION_APPLY_DIR) {
            if (normalize_package_path(entry.record.name, path) != PATH_USABLE || strcmp(path, ".") == 0)
                continue;
            if (look_at_disk && path_get_facts(path, &facts) == 0 && facts.exists)
                continue;
            held += block;
            need->entries++;
        } else if (action == ACTION_APPLY_FILE || action == ACTION_APPLY_TOUCH) {
            if (target_path(&walk, entry.record.name, path) != PATH_USABLE)
                continue;
            if (look_at_disk)
                path_get_facts(path, &facts);
            // A kept link keeps the file it names; a replaced one gives no
            // blocks back.
            FileOffset existing = facts.is_regular ? facts.length : -1;
            if (action == ACTION_APPLY_FILE && keeps_existing_file(&walk, existing_file_length(&facts)))
                continue;
            if (!facts.exists)
                need->entries++;
            if (action == ACTION_APPLY_TOUCH)
                continue;
            need->files++;
            int64_t blocks = blocks_taken(entry.content_size, block);
            if (held + blocks > need->bytes)
                need->bytes = held + blocks;
            held += blocks - (existing > 0 ? blocks_taken(existing, block) : 0);
        } else {
            continue;
        }
        if (held > need->bytes)
            need->bytes = held;
    }
    if (layout)
        return close_package_layout(reader, &reader->source, layout, got, fault);
    rewind_package_reader(reader);
    return got < 0 ? -1 : 0;
}

