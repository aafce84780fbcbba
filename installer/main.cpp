// The installer's entry point: with no argument it installs the package
// appended to its own file into the current directory; options only tell
// about it.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <signal.h>

int main(int argc, char **argv)
{
    // An option asks about the installer; it installs nothing.
    if (argc > 1)
        program_exit(run_options(argc, argv, program_path()));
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
    program_exit(run_install(program_path(), program_started_path(argv[0]), true));
    return 0;
}
