// The installer's entry point: with no argument it installs the package
// appended to its own file into the current directory; the options choose
// where and how it reports, or only tell about it.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <signal.h>

int main(int argc, char **argv)
{
    RunOptions options = {0, 0, PROGRESS_SCREEN, false, -1};
    // An option that asks about the installer installs nothing; DOS takes
    // no other.
    int status = argc > 1 ? run_options(argc, argv, program_path(), RUN_OPTIONS ? &options : 0) : -1;
    if (status >= 0)
        program_exit(status);
    // An interrupted run ends by its signal, with the terminal given back.
    interrupt_catch();
    // A file-size limit fails the write of its file, not the whole run; a
    // closed standard output fails its writes, and the report still goes
    // to standard error.
    file_size_limit_ignore();
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_IGN);
#endif
    // The package is read through the running program's own file; what is
    // deleted at the end is the name it was started by, which may be a link.
    // The screen shows on the controlling terminal, when there is one.
#ifdef VEMO_DOS
    program_exit(run_install(program_path(), program_started_path(argv[0]), true));
#else
    program_exit(run_in_place(program_path(), program_started_path(argv[0]), &options));
#endif
    return 0;
}
