// The state of one run: set up before the walk, the probe that tells a
// fresh from an update installation, what keep mode weighs at a target and
// whether what stands there lets a file be laid down; the run and vemopkg
// plan both ask these.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <errno.h>
#include <string.h>

void init_install_state(InstallState *state)
{
    memset(state, 0, sizeof *state);
    init_walk_state(&state->walk, false);
    source_from_file(&state->reader.source, -1);
    state->target_dir = -1;
    state->stage.top = -1;
    state->stage.dir = -1;
    state->log = -1;
}

void probe_installation(InstallationProbe *probe)
{
    memset(probe, 0, sizeof *probe);
    // Looked at, not opened, so that a FIFO there cannot hang the run. While
    // the marker is there, whatever else the directory holds, a fresh
    // installation was cut short; anything else at its name could hide one,
    // so the run cannot tell a fresh from an update installation.
    if (path_get_facts(PROGRESS_MARKER, &probe->marker) != 0) {
        probe->saved_errno = errno;
        probe->found = FOUND_MARKER_UNSEEN;
    } else if (probe->marker.exists) {
        probe->found = probe->marker.is_regular ? FOUND_UNFINISHED : FOUND_MARKER_TAKEN;
    } else {
        int attributes = file_get_attributes(UPDATE_MARKER);
        if (attributes < 0)
            probe->found = FOUND_NO_CONFIG;
        else if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM))
            probe->found = FOUND_CONFIG_NOT_FILE;
        else
            probe->found = FOUND_CONFIG;
    }
    probe->update = probe->found == FOUND_CONFIG;
    probe->refused = probe->found == FOUND_MARKER_TAKEN || probe->found == FOUND_MARKER_UNSEEN;
}

const char *describe_installation(const InstallationProbe *probe)
{
    switch (probe->found) {
    case FOUND_NO_CONFIG:
        return "no CONFIG.DAT, so everything is laid down";
    case FOUND_CONFIG_NOT_FILE:
        return "CONFIG.DAT is not a regular file, so everything is laid down";
    case FOUND_UNFINISHED:
        return PROGRESS_MARKER " is there: a fresh installation was cut short, so everything is laid down "
                               "and complete files in keep sections are kept";
    case FOUND_CONFIG:
        return "CONFIG.DAT is there, so the keep sections are skipped";
    case FOUND_MARKER_TAKEN:
        return "the installer keeps this name for its marker of an unfinished installation, so with anything but "
               "a regular file there it cannot tell a fresh from an update installation";
    default:
        return "the installer cannot look for its marker of an unfinished installation, so it cannot tell a "
               "fresh from an update installation";
    }
}

const char *describe_reserved_entry(const PathFacts *facts)
{
    if (PLATFORM_SPECIAL_ENTRIES && facts->is_link)
        return "a link";
    if (!PLATFORM_SPECIAL_ENTRIES || facts->is_directory)
        return "a directory";
    return "a FIFO, a device or a socket";
}

FileOffset existing_file_length(const PathFacts *facts)
{
    if (facts->is_regular)
        return facts->length;
    return PLATFORM_SPECIAL_ENTRIES && facts->is_link && facts->links_file ? facts->linked_length : 0;
}

int check_target_shape(const PathFacts *facts, int *saved_errno)
{
    if (!facts->exists || facts->is_regular || (PLATFORM_SPECIAL_ENTRIES && facts->is_link))
        return FAILURE_NONE;
    if (!PLATFORM_SPECIAL_ENTRIES || facts->is_directory) {
        *saved_errno = EISDIR;
        return FAILURE_OPEN;
    }
    *saved_errno = 0;
    return FAILURE_NOT_REGULAR;
}
