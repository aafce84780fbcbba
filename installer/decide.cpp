// The decisions of the walk: fresh or update installation, what each record
// gets, and where a file lands. The package tool's dry run asks the same
// functions, so its plan cannot drift from what a run does.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <string.h>

void init_install_state(InstallState *state)
{
    memset(state, 0, sizeof *state);
    state->replace_mode = true;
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

int decide_action(const InstallState *state)
{
    bool skipping = !state->replace_mode && state->update_installation;
    switch (state->record.kind) {
    case PKG_DIR:
        return skipping ? ACTION_SKIP_DIR : ACTION_APPLY_DIR;
    case PKG_KEEP:
        return ACTION_SET_KEEP;
    case PKG_REPLACE:
        return ACTION_SET_REPLACE;
    case PKG_DELETE:
        return ACTION_APPLY_DELETE;
    case PKG_FILE:
        return skipping ? ACTION_SKIP_FILE : ACTION_APPLY_FILE;
    case PKG_EXEC:
        return ACTION_APPLY_EXEC;
    case PKG_TOUCH:
        return skipping ? ACTION_SKIP_TOUCH : ACTION_APPLY_TOUCH;
    default:
        return ACTION_PASS_OVER;
    }
}

void set_target_directory(InstallState *state, const char *name)
{
    text_copy(state->target_directory, sizeof state->target_directory, name);
    state->target_directory_set = true;
}

bool keeps_existing_file(const InstallState *state, int64_t existing_length)
{
    return !state->replace_mode && existing_length > 0;
}

int build_target_path(const InstallState *state, const char *name, char *path)
{
    if (!state->target_directory_set) {
        path[0] = '\0';
        return -1;
    }
    text_copy(path, TARGET_PATH_SIZE, state->target_directory);
    text_append(path, TARGET_PATH_SIZE, "\\");
    text_append(path, TARGET_PATH_SIZE, name);
    return 0;
}
