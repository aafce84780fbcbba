// The disk space that a run needs: the content bytes that it would write in
// the current directory, decided record by record as the walk decides.
#include "installer/install_state.h"

#include "platform/platform.h"

// Adds up what the package would write. Looking at existing files (a file
// that keep mode keeps writes nothing, a replaced one gives its old length
// back) costs a stat a file, so it is done only when asked.
static int64_t add_needed_bytes(int installer_file, int64_t first_record, int64_t end, bool update_installation,
                                bool look_at_files)
{
    InstallState state;
    init_install_state(&state);
    state.update_installation = update_installation;
    PackageCursor cursor;
    open_package_cursor(&cursor, installer_file, first_record, end);
    int fault;
    int64_t needed = 0;
    while (next_package_record(&cursor, &state.record, &fault) == 1) {
        switch (decide_action(&state)) {
        case ACTION_APPLY_DIR:
            set_target_directory(&state, state.record.name);
            break;
        case ACTION_SET_KEEP:
            state.replace_mode = false;
            break;
        case ACTION_SET_REPLACE:
            state.replace_mode = true;
            break;
        case ACTION_APPLY_FILE: {
            char path[TARGET_PATH_SIZE];
            if (build_target_path(&state, state.record.name, path) != 0 || check_package_path(path) != 0)
                break;
            int64_t existing = look_at_files ? file_path_length(path) : -1;
            if (keeps_existing_file(&state, existing))
                break;
            needed += state.record.size - (existing > 0 ? existing : 0);
            break;
        }
        default:
            break;
        }
    }
    return needed > 0 ? needed : 0;
}

int64_t measure_needed_bytes(int installer_file, const PackageLayout *layout, bool update_installation,
                             int64_t free_bytes)
{
    int64_t end = layout->length - PACKAGE_TRAILER_SIZE;
    int64_t at_most = add_needed_bytes(installer_file, layout->first_record, end, update_installation, false);
    if (free_bytes >= 0 && at_most <= free_bytes)
        return at_most;
    return add_needed_bytes(installer_file, layout->first_record, end, update_installation, true);
}
