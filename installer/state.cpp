// The state of one run: set up before the walk, and the probe that tells a
// fresh from an update installation.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <string.h>

void init_install_state(InstallState *state)
{
    memset(state, 0, sizeof *state);
    init_walk_state(&state->walk, false);
    state->installer_file = -1;
    state->target_dir = -1;
}

bool probe_update_installation(void)
{
    // Looked at, not opened, so that a FIFO there cannot hang the run.
    int attributes = file_get_attributes(UPDATE_MARKER);
    if (attributes < 0 || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM)))
        return false;
    PathFacts marker;
    return path_get_facts(PROGRESS_MARKER, &marker) == 0 && !marker.exists;
}
