// What stands at a path, and whether a delete would take it: built on the
// directory-handle services, so that every platform answers as its run
// does.
#include "platform/platform.h"

#include <errno.h>
#include <string.h>

// The longest directory part of a path that is looked at.
enum { DIRECTORY_PART_MAX = 4096 };

int path_get_facts(const char *path, PathFacts *facts)
{
    memset(facts, 0, sizeof *facts);
    facts->length = -1;
    char directory[DIRECTORY_PART_MAX];
    const char *slash = strrchr(path, '/');
    size_t length = slash ? (size_t)(slash - path) : 0;
    if (length >= sizeof directory) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(directory, path, length);
    directory[length] = '\0';
    int dir = dir_open(slash ? directory : ".");
    if (dir < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    int result = entry_get_facts(dir, slash ? slash + 1 : path, facts);
    int saved = errno;
    dir_close(dir);
    errno = saved;
    return result;
}

int file_check_delete(const PathFacts *facts)
{
    if (!facts->exists)
        return ENOENT;
    if (facts->is_link)
        return 0;
    if (facts->is_directory)
        return EISDIR;
    return facts->read_only ? EACCES : 0;
}
