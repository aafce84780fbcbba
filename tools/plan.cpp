// The dry run: what an installer would do in a directory, record by record,
// decided by the installer's own decision functions. Nothing on disk changes;
// what the run would have made so far is kept in memory, so later records
// see the directories and files that earlier ones would lay down.
#include "tools/vemopkg.h"

#include "installer/install_state.h"
#include "platform/platform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

namespace {

// The disk as the run would leave it so far.
struct PlanDisk {
    std::set<std::string> directories;     // made by earlier records
    std::map<std::string, int64_t> files;  // laid down (length) or deleted (-1)
};

// The POSIX path of a DOS path, without "." levels, so that "." + "\" +
// name and name are the same file.
std::string disk_path(const std::string &dos)
{
    std::string path, level;
    for (size_t i = 0; i <= dos.size(); i++) {
        char c = i < dos.size() ? dos[i] : '\\';
        if (c != '\\' && c != '/') {
            level += c;
            continue;
        }
        if (!level.empty() && level != ".")
            path += (path.empty() ? "" : "/") + level;
        level.clear();
    }
    return path.empty() ? "." : path;
}

bool directory_exists(const PlanDisk &disk, const std::string &path)
{
    struct stat status;
    return disk.directories.count(path) || (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The length of the file at path as the run would find it: -1 when absent,
// -2 when a directory stands there.
int64_t file_found(const PlanDisk &disk, const std::string &path)
{
    auto planned = disk.files.find(path);
    if (planned != disk.files.end())
        return planned->second;
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return -1;
    return S_ISDIR(status.st_mode) ? -2 : (int64_t)status.st_size;
}

const char *plan_directory(InstallState *state, PlanDisk *disk)
{
    set_target_directory(state, state->record.name);
    if (check_package_path(state->record.name) != 0)
        return "refuse path";
    std::string path = disk_path(state->record.name);
    if (directory_exists(*disk, path))
        return "directory exists";
    if (!directory_exists(*disk, parent_of(path)))
        return "fail: no parent";
    disk->directories.insert(path);
    return "make directory";
}

// For PKG_FILE and PKG_TOUCH: the target path and the length of what is
// there (file_found), or the action when the record cannot be laid down.
const char *plan_target(const InstallState *state, const PlanDisk &disk, char *target, std::string *path,
                        int64_t *found)
{
    if (build_target_path(state, state->record.name, target) != 0)
        return "fail: no directory";
    if (check_package_path(target) != 0)
        return "refuse path";
    *path = disk_path(target);
    *found = file_found(disk, *path);
    if (*found == -2 || !directory_exists(disk, parent_of(*path)))
        return "fail: cannot open";
    return 0;
}

const char *plan_file(InstallState *state, PlanDisk *disk, char *target)
{
    std::string path;
    int64_t found;
    if (const char *failed = plan_target(state, *disk, target, &path, &found))
        return failed;
    if (keeps_existing_file(state, found))
        return "keep file";
    disk->files[path] = state->record.size;
    return found >= 0 ? "replace file" : "write new file";
}

const char *plan_touch(InstallState *state, PlanDisk *disk, char *target)
{
    std::string path;
    int64_t found;
    if (const char *failed = plan_target(state, *disk, target, &path, &found))
        return failed;
    if (found >= 0)
        return "stamp file";
    disk->files[path] = 0;
    return "make empty file";
}

const char *plan_delete(InstallState *state, PlanDisk *disk)
{
    if (check_package_path(state->record.name) != 0)
        return "refuse path";
    std::string path = disk_path(state->record.name);
    if (file_found(*disk, path) < 0)
        return "nothing to delete";
    // The run refuses to delete a read-only file, as DOS does.
    bool planned = disk->files.count(path) != 0;
    int attributes = file_get_attributes(state->record.name);
    if (!planned && attributes >= 0 && (attributes & FILE_ATTRIBUTE_READ_ONLY))
        return "keep read-only file";
    disk->files[path] = -1;
    return "delete file";
}

// The figure that the installer checks before it starts, from the same code.
void print_space_needed(const std::string &path, const PackageLayout &layout, bool update_installation)
{
    int handle = file_open(path.c_str(), FILE_ACCESS_READ | FILE_ACCESS_BINARY, FILE_PERMISSION_READ_WRITE);
    int64_t free_bytes = dir_free_bytes(".");
    int64_t needed = measure_needed_bytes(handle, &layout, update_installation, -1);
    file_close(handle);
    if (free_bytes < 0)
        printf("Disk space: %lld bytes needed; the free space cannot be told\n", (long long)needed);
    else
        printf("Disk space: %lld bytes needed, %lld free%s\n", (long long)needed, (long long)free_bytes,
               needed > free_bytes ? "; the installer would refuse to start" : "");
}

}  // namespace

int plan_installer(const std::string &path, const std::string &directory)
{
    PackageListing listing;
    int read = read_package(path, &listing);
    if (read < 0)
        return TOOL_FAILED;
    if (read > 0) {
        fprintf(stderr, "vemopkg: %s; the installer would refuse it and change nothing\n",
                describe_damage(path, listing.layout).c_str());
        return TOOL_FAILED;
    }
    // The run counts every path from its current directory.
    if (chdir(directory.c_str()) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot enter the directory: %s\n", directory.c_str(), strerror(errno));
        return TOOL_FAILED;
    }
    InstallState state;
    init_install_state(&state);
    state.update_installation = probe_update_installation();
    printf("%s installation in %s: %s\n", state.update_installation ? "Update" : "Fresh", directory.c_str(),
           state.update_installation ? "CONFIG.DAT is there, so the keep sections are skipped"
                                     : "no CONFIG.DAT, so everything is laid down");
    print_space_needed(path, listing.layout, state.update_installation);
    PlanDisk disk;
    std::map<std::string, int64_t> counts;
    for (const ListedRecord &listed : listing.records) {
        state.record = listed.record;
        char target[TARGET_PATH_SIZE] = "";
        const char *action = "pass over";
        switch (decide_action(&state)) {
        case ACTION_APPLY_DIR:
            action = plan_directory(&state, &disk);
            break;
        case ACTION_SKIP_DIR:
            action = "skip directory";
            break;
        case ACTION_SET_KEEP:
            state.replace_mode = false;
            action = "keep mode";
            break;
        case ACTION_SET_REPLACE:
            state.replace_mode = true;
            action = "replace mode";
            break;
        case ACTION_APPLY_DELETE:
            action = plan_delete(&state, &disk);
            break;
        case ACTION_APPLY_FILE:
            action = plan_file(&state, &disk, target);
            break;
        case ACTION_SKIP_FILE:
            action = "skip file";
            break;
        case ACTION_APPLY_EXEC:
            action = "run command";
            break;
        case ACTION_APPLY_TOUCH:
            action = plan_touch(&state, &disk, target);
            break;
        case ACTION_SKIP_TOUCH:
            action = "skip empty file";
            break;
        }
        const char *kind = record_kind_name(listed.record.kind);
        std::string path = display_name(target[0] ? target : listed.record.name);
        printf("%6lld  %-11s  %-19s%s%s\n", (long long)listed.number, kind ? kind : "unknown", action,
               path.empty() ? "" : "  ", path.c_str());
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
