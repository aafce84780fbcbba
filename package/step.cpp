// The step: what each record does by its kind, the install mode and the kind
// of installation, with the mode switches and the target directory carried
// forward. Every pass that reasons about a run takes records through here,
// so the run, the space count, the dry run and the rules cannot drift apart.
#include "package/package.h"

#include <string.h>

void init_walk_state(WalkState *walk, bool update_installation)
{
    memset(walk, 0, sizeof *walk);
    walk->replace_mode = true;
    walk->update_installation = update_installation;
}

int step_record(WalkState *walk, const PackageRecord *record)
{
    // Keep mode in an update installation skips what would lay anything down.
    bool skipping = !walk->replace_mode && walk->update_installation;
    switch (record->kind) {
    case PKG_DIR:
        if (skipping)
            return ACTION_SKIP_DIR;
        memcpy(walk->target_directory, record->name, sizeof walk->target_directory);
        walk->target_directory_set = true;
        return ACTION_APPLY_DIR;
    case PKG_KEEP:
        walk->replace_mode = false;
        return ACTION_SET_KEEP;
    case PKG_REPLACE:
        walk->replace_mode = true;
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

bool update_skips_record(const WalkState *walk, const PackageRecord *record)
{
    // The step itself says, as it would in an update; a mode record does not
    // count, since an update takes it too.
    WalkState update = *walk;
    update.update_installation = true;
    int action = step_record(&update, record);
    return action == ACTION_SKIP_DIR || action == ACTION_SKIP_FILE || action == ACTION_SKIP_TOUCH;
}

bool keeps_existing_file(const WalkState *walk, FileOffset existing_length)
{
    return !walk->replace_mode && existing_length > 0;
}

int target_path(const WalkState *walk, const char *name, char *out)
{
    if (!walk->target_directory_set) {
        out[0] = '\0';
        return PATH_NO_DIRECTORY;
    }
    return join_target_path(walk->target_directory, name, out);
}

void spell_target_path(const WalkState *walk, const char *name, char *out)
{
    size_t length = 0;
    if (walk->target_directory_set) {
        length = strlen(walk->target_directory);
        memcpy(out, walk->target_directory, length);
        // A directory written with its closing separator (D:\, DATA/) has one.
        if (length == 0 || (out[length - 1] != '\\' && out[length - 1] != '/'))
            out[length++] = '\\';
    }
    size_t name_length = strnlen(name, PACKAGE_NAME_FIELD);
    memcpy(out + length, name, name_length);
    out[length + name_length] = '\0';
}
