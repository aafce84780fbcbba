// The run where the command line puts it: the directory installed into,
// made when missing and entered, and the log opened, before the install run
// (installer/run.cpp) starts, and removed again when the run does not start;
// the paths are made absolute first, since the run leaves the directory
// that they count from.
#include "installer/install_state.h"

#include "platform/cp437.h"
#include "platform/platform.h"

#include <errno.h>
#include <string.h>

enum { PLACE_PATH = 4096 };

int run_in_place(const char *installer_path, const char *started_path, RunOptions *options)
{
    char started[PLACE_PATH], log_path[PLACE_PATH];
    const char *target = options->target, *refused = options->log_path, *what = "the log cannot be written",
               *why = 0;
    bool elsewhere = path_absolute(started_path, started, PLACE_PATH) != 0, made = false;
    int log = -1, status;
    if (refused && path_absolute(refused, log_path, PLACE_PATH) != 0) {
    } else if (target && dir_enter(target, &made) != 0) {
        refused = target;
        what = "it cannot be installed into";
    } else if (refused && path_depth_in_current(log_path) >= 0) {
        // There the package may lay down, replace or delete a file of its
        // name, or take it for CONFIG.DAT.
        why = "it lies in the directory installed into";
    } else if (!refused || (log = log_open(log_path)) >= 0) {
        refused = 0;
    }
    if (refused) {
        status = refuse_start(refused, what, why ? why : strerror(errno), EXIT_PLACE);
    } else {
        // Installing elsewhere, the installer goes at the end only where it
        // lies in the directory that it installed into.
        if (target && (elsewhere || path_depth_in_current(started) != 0))
            options->keep_installer = true;
        options->log = log;
        options->log_path = log_path;
        status = run_install(installer_path, target && !elsewhere ? started : started_path, true, options);
        if (log >= 0)
            file_close(log);
    }
    // A refused start leaves nothing, not even the directory made for it;
    // a run that started ends complete or with items failed.
    if (made && status > EXIT_INCOMPLETE)
        dir_unmake();
    return status;
}
