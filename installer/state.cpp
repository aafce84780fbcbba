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
    state->target_file = -1;
}

bool probe_update_installation(void)
{
    int handle = file_open(UPDATE_MARKER, FILE_ACCESS_READ | FILE_ACCESS_BINARY, FILE_PERMISSION_READ_WRITE);
    if (handle < 0)
        return false;
    file_close(handle);
    return true;
}
