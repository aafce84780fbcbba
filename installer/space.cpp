// The disk space that a run needs: the content bytes that it would write in
// the current directory, each record taken through the run's own step.
#include "installer/install_state.h"

#include "platform/platform.h"

// The most that the package would take at any moment. Each file is written
// whole beside the one it replaces, whose bytes come back only once the new
// one is renamed over it. Looking at existing files (a file that keep mode
// keeps writes nothing, a replaced one gives its old length back) costs a
// stat a file, so it is done only when asked. Returns -1 when the package
// could not be read.
static int64_t add_needed_bytes(PackageReader *reader, bool update_installation, bool look_at_files)
{
    WalkState walk;
    init_walk_state(&walk, update_installation);
    PackageEntry entry;
    int fault;
    int64_t needed = 0, peak = 0;
    rewind_package_reader(reader);
    int got;
    while ((got = next_package_entry(reader, &entry, &fault)) == 1) {
        if (step_record(&walk, &entry.record) != ACTION_APPLY_FILE)
            continue;
        char path[TARGET_PATH_SIZE];
        if (target_path(&walk, entry.record.name, path) != PATH_USABLE)
            continue;
        PathFacts facts;
        int64_t existing = look_at_files && path_get_facts(path, &facts) == 0 ? facts.length : -1;
        if (keeps_existing_file(&walk, existing))
            continue;
        if (needed + entry.content_size > peak)
            peak = needed + entry.content_size;
        needed += entry.content_size - (existing > 0 ? existing : 0);
    }
    rewind_package_reader(reader);
    if (got < 0)
        return -1;
    return peak;
}

int64_t measure_needed_bytes(PackageReader *reader, bool update_installation, int64_t free_bytes)
{
    int64_t at_most = add_needed_bytes(reader, update_installation, false);
    if (at_most < 0 || (free_bytes >= 0 && at_most <= free_bytes))
        return at_most;
    return add_needed_bytes(reader, update_installation, true);
}
