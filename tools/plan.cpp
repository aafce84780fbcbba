// The dry run: what an installer would do in a directory, record by record.
// Each record goes through the run's own step, and every question about the
// disk is asked with the run's own functions. Nothing on disk changes; what
// the run would have made so far is kept in memory, so later records see the
// directories and files that earlier ones would lay down.
#include "tools/vemopkg.h"

#include "installer/install_state.h"
#include "platform/platform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace {

// What the run would have changed so far, by normalised path.
struct PlanDisk {
    std::map<std::string, PathFacts> changed;
};

// What the run would find at path. Returns 0 with the facts, or -1 when it
// would refuse a link on the way, which another user owns.
int facts_at(const PlanDisk &disk, const std::string &path, PathFacts *facts)
{
    auto planned = disk.changed.find(path);
    if (planned != disk.changed.end()) {
        *facts = planned->second;
        return 0;
    }
    return path_get_facts(path.c_str(), facts) != 0 && errno == ELOOP ? -1 : 0;
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

PathFacts made_facts(bool directory, int64_t length)
{
    PathFacts facts = {};
    facts.exists = true;
    facts.is_directory = directory;
    facts.is_regular = !directory;
    facts.length = directory ? -1 : length;
    return facts;
}

const char *plan_directory(const PackageRecord &record, PlanDisk *disk, char *path)
{
    if (normalize_package_path(record.name, path) != PATH_USABLE)
        return "refuse path";
    if (strcmp(path, ".") == 0)
        return "directory exists";
    PathFacts parent, facts;
    if (facts_at(*disk, parent_of(path), &parent) != 0 || facts_at(*disk, path, &facts) != 0)
        return "refuse path";
    if (!parent.is_directory)
        return "fail: no parent";
    if (facts.is_directory)
        return "directory exists";
    if (facts.is_link)
        return "refuse path";
    if (facts.exists)
        return "fail: not a directory";
    disk->changed[path] = made_facts(true, 0);
    return "make directory";
}

// For PKG_FILE and PKG_TOUCH: the target path and what stands there, or the
// action when the record cannot be laid down.
const char *plan_target(const WalkState &walk, const PackageRecord &record, const PlanDisk &disk, char *path,
                        PathFacts *facts)
{
    int fault = target_path(&walk, record.name, path);
    if (fault != PATH_USABLE)
        spell_target_path(&walk, record.name, path);
    if (fault == PATH_NO_DIRECTORY)
        return "fail: no directory";
    if (fault != PATH_USABLE)
        return "refuse path";
    PathFacts directory;
    if (facts_at(disk, parent_of(path), &directory) != 0 || facts_at(disk, path, facts) != 0)
        return "refuse path";
    if (!directory.is_directory)
        return "fail: cannot open";
    // The run's own rule: a link is replaced, never written through,
    // unless keep mode keeps the file it names.
    int saved_errno;
    switch (check_target_shape(facts, &saved_errno)) {
    case FAILURE_NONE:
        return 0;
    case FAILURE_OPEN:
        return "fail: cannot open";
    default:
        return "fail: not a regular file";
    }
}

const char *plan_file(const WalkState &walk, const PackageRecord &record, PlanDisk *disk, char *path)
{
    PathFacts facts;
    if (const char *failed = plan_target(walk, record, *disk, path, &facts))
        return failed;
    if (keeps_existing_file(&walk, existing_file_length(&facts)))
        return "keep file";
    disk->changed[path] = made_facts(false, record.size);
    return facts.exists ? "replace file" : "write new file";
}

const char *plan_touch(const WalkState &walk, const PackageRecord &record, PlanDisk *disk, char *path)
{
    PathFacts facts;
    if (const char *failed = plan_target(walk, record, *disk, path, &facts))
        return failed;
    if (facts.is_regular || (facts.is_link && facts.links_file))
        return "stamp file";
    disk->changed[path] = made_facts(false, 0);
    return "make empty file";
}

const char *plan_delete(const PackageRecord &record, PlanDisk *disk, char *path)
{
    if (normalize_package_path(record.name, path) != PATH_USABLE)
        return "refuse path";
    PathFacts facts;
    if (facts_at(*disk, path, &facts) != 0)
        return "refuse path";
    // The run refuses to delete a read-only file, as DOS does.
    switch (file_check_delete(&facts)) {
    case ENOENT:
        return "nothing to delete";
    case EACCES:
        return "keep read-only file";
    case EISDIR:
        return "leave directory";
    }
    disk->changed[path] = PathFacts{};
    return "delete file";
}

// The figure that the installer checks before it starts, from the same code.
void print_space_needed(PackageReader *reader, bool update_installation)
{
    DiskSpace space;
    dir_free_space(".", &space);
    // Counted exactly, as the run counts when it refuses.
    SpaceNeed need;
    if (measure_space_need(reader, update_installation, space.block_size, true, &need) != 0) {
        printf("Disk space: the installer could not be read to count it: %s\n",
               describe_read_failure(reader->read_errno));
        return;
    }
    if (space.bytes < 0)
        printf("Disk space: %lld bytes needed; the free space cannot be told\n", (long long)need.bytes);
    else
        printf("Disk space: %lld bytes needed, %lld free%s\n", (long long)need.bytes, (long long)space.bytes,
               need.bytes > space.bytes ? "; the installer would refuse to start" : "");
    if (space.inodes >= 0 && need.entries > space.inodes)
        printf("Files and directories: %lld new, %lld free; the installer would refuse to start\n",
               (long long)need.entries, (long long)space.inodes);
}

// What the run would do with one record.
const char *plan_record(WalkState *walk, const PackageRecord &record, PlanDisk *disk, char *path)
{
    switch (step_record(walk, &record)) {
    case ACTION_APPLY_DIR:
        return plan_directory(record, disk, path);
    case ACTION_SKIP_DIR:
        return "skip directory";
    case ACTION_SET_KEEP:
        return "keep mode";
    case ACTION_SET_REPLACE:
        return "replace mode";
    case ACTION_APPLY_DELETE:
        return plan_delete(record, disk, path);
    case ACTION_APPLY_FILE:
        return plan_file(*walk, record, disk, path);
    case ACTION_SKIP_FILE:
        return "skip file";
    case ACTION_APPLY_EXEC:
        return "run command";
    case ACTION_APPLY_TOUCH:
        return plan_touch(*walk, record, disk, path);
    case ACTION_SKIP_TOUCH:
        return "skip empty file";
    default:
        return "pass over";
    }
}

}  // namespace

int plan_installer(const std::string &path, const std::string &directory)
{
    // Opened before the directory changes, so that a relative path still
    // names the installer.
    int handle = installer_open(path);
    if (handle < 0)
        return TOOL_FAILED;
    std::unique_ptr<PackageReader> reader(new PackageReader);
    PackageListing listing;
    if (read_open_package(handle, reader.get(), &listing, true) != 0) {
        fprintf(stderr, "vemopkg: %s; the installer would refuse it and change nothing\n",
                describe_damage(path, listing.layout).c_str());
        file_close(handle);
        return TOOL_FAILED;
    }
    // The run counts every path from its current directory.
    if (chdir(directory.c_str()) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot enter the directory: %s\n", directory.c_str(), strerror(errno));
        file_close(handle);
        return TOOL_FAILED;
    }
    // The run's own probe, and its own words for what it found.
    InstallationProbe probe;
    probe_installation(&probe);
    if (probe.refused) {
        std::string what = probe.found == FOUND_MARKER_UNSEEN
                               ? std::string("cannot be looked at: ") + strerror(probe.saved_errno)
                               : std::string(describe_reserved_entry(&probe.marker)) + " stands there";
        fprintf(stderr, "vemopkg: %s/%s: %s; %s; the installer would refuse to start and change nothing\n",
                directory.c_str(), PROGRESS_MARKER, what.c_str(), describe_installation(&probe));
        file_close(handle);
        return TOOL_FAILED;
    }
    WalkState walk;
    init_walk_state(&walk, probe.update);
    printf("%s installation in %s: %s\n", walk.update_installation ? "Update" : "Fresh", directory.c_str(),
           describe_installation(&probe));
    print_space_needed(reader.get(), walk.update_installation);
    file_close(handle);
    PlanDisk disk;
    std::map<std::string, int64_t> counts;
    for (const ListedRecord &listed : listing.records) {
        char target[TARGET_PATH_SIZE] = "";
        const char *action = plan_record(&walk, listed.record, &disk, target);
        const char *kind = record_kind_name(listed.record.kind);
        std::string shown = display_name(target[0] ? target : listed.record.name);
        printf("%6lld  %-11s  %-19s%s%s\n", (long long)listed.number, kind ? kind : "unknown", action,
               shown.empty() ? "" : "  ", shown.c_str());
        counts[action]++;
    }
    printf("%zu records:", listing.records.size());
    const char *separator = " ";
    for (const auto &count : counts) {
        printf("%s%lld %s", separator, (long long)count.second, count.first.c_str());
        separator = ", ";
    }
    printf("\n");
    return TOOL_OK;
}
