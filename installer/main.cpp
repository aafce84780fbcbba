// The installer's entry point: it takes no options and installs the package
// appended to its own file into the current directory.
#include "installer/install_state.h"

#include "platform/platform.h"

int main(void)
{
    program_exit(run_install(program_path()));
    return 0;
}
