// The install run: from the installer's own file to the completion screen,
// in one forward pass over the package records.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>

static void walk_records(InstallState *state)
{
    for (;;) {
        unsigned char header[PACKAGE_RECORD_SIZE];
        if (file_read(state->installer_file, header, PACKAGE_RECORD_SIZE) < PACKAGE_RECORD_SIZE)
            return;
        decode_record(header, &state->record);
        switch (decide_action(state)) {
        case ACTION_APPLY_DIR:
            apply_dir(state);
            break;
        case ACTION_SKIP_DIR:
            redraw_progress(state->installer_file);
            break;
        case ACTION_SET_KEEP:
            state->replace_mode = false;
            break;
        case ACTION_SET_REPLACE:
            state->replace_mode = true;
            break;
        case ACTION_APPLY_DELETE:
            apply_delete(state);
            break;
        case ACTION_APPLY_FILE:
            apply_file(state);
            break;
        case ACTION_SKIP_FILE:
            skip_content(state);
            break;
        case ACTION_APPLY_EXEC:
            apply_exec(state);
            break;
        case ACTION_APPLY_TOUCH:
            apply_touch(state);
            break;
        case ACTION_SKIP_TOUCH:
        case ACTION_PASS_OVER:
            break;
        }
        // After a failed content read the position is nowhere in particular;
        // reading on could take content bytes for a record.
        if (state->content_read_failed)
            return;
    }
}

// A damaged package, and one that cannot fit, are refused before the screen
// or the disk changes: better nothing than a half installation. Returns 0,
// or the exit status after saying why on standard error.
static int check_before_start(InstallState *state, PackageLayout *layout)
{
    if (check_package_layout(state->installer_file, layout) != 0) {
        fputs("This installer is damaged or incomplete; nothing was installed.\n", stderr);
        return EXIT_DAMAGED;
    }
    int64_t free_bytes = dir_free_bytes(".");
    int64_t needed = measure_needed_bytes(state->installer_file, layout, state->update_installation, free_bytes);
    if (free_bytes >= 0 && needed > free_bytes) {
        char line[128], number[TEXT_DECIMAL_SIZE];
        text_copy(line, sizeof line, "Not enough disk space: ");
        text_decimal(needed, number);
        text_append(line, sizeof line, number);
        text_append(line, sizeof line, " bytes needed, ");
        text_decimal(free_bytes, number);
        text_append(line, sizeof line, number);
        text_append(line, sizeof line, " free; nothing was installed.\n");
        fputs(line, stderr);
        return EXIT_NO_SPACE;
    }
    return 0;
}

int run_install(const char *installer_path)
{
    InstallState state;
    init_install_state(&state);
    state.installer_path = installer_path;
    state.copy_buffer = (unsigned char *)memory_allocate(COPY_BUFFER_SIZE);
    if (!state.copy_buffer) {
        fputs("Not enough memory to run the installer; nothing was installed.\n", stderr);
        return EXIT_NO_SELF;
    }
    state.update_installation = probe_update_installation();
    bool marker_absent = !state.update_installation && file_get_attributes(UPDATE_MARKER) < 0;
    state.installer_file = file_open(installer_path, FILE_ACCESS_READ | FILE_ACCESS_BINARY,
                                     FILE_PERMISSION_READ_WRITE);
    if (state.installer_file < 0) {
        free(state.copy_buffer);
        return EXIT_NO_SELF;
    }

    PackageLayout layout;
    int refused = check_before_start(&state, &layout);
    if (refused != 0) {
        file_close(state.installer_file);
        free(state.copy_buffer);
        return refused;
    }

    file_advise_sequential(state.installer_file);
    hide_cursor();
    draw_start_screen();
    file_seek(state.installer_file, layout.first_record, FILE_SEEK_START);
    // Interrupted, a fresh installation must stay fresh for the next run.
    if (marker_absent)
        interrupt_remove_path(INTERRUPT_SLOT_MARKER, UPDATE_MARKER);
    walk_records(&state);
    interrupt_remove_path(INTERRUPT_SLOT_MARKER, 0);

    file_close(state.installer_file);
    state.installer_file = -1;
    // An incomplete run keeps the installer, so the user can run it again.
    if (state.failure_count == 0) {
        clear_read_only_hidden(installer_path);
        file_delete(installer_path);
    }
    // An incomplete fresh installation takes back the update marker that it
    // laid down itself, so that the next run is a fresh installation again
    // and lays down the keep section's missing files.
    bool marker_taken_back = state.failure_count > 0 && marker_absent && file_delete(UPDATE_MARKER) == 0;
    show_completion(state.failure_count);
    restore_cursor();
    report_failures(&state);
    if (marker_taken_back)
        fputs("vemo-install: " UPDATE_MARKER ": removed again, so that the next run installs everything\n", stderr);
    // The buffer served the whole run; the run is over now.
    free(state.copy_buffer);
    free(state.failures);
    return state.failure_count == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}
