// Fuzzes the whole install run: arbitrary bytes as the installer file, laid
// down in a scratch directory. Besides the sanitizers, it checks that nothing
// appears outside the scratch directory, that the sentinel beside it is left
// alone, and that a package which does not tile, or fails its integrity
// block, creates nothing at all; with file writer threads and without.
#include "installer/install_state.h"
#include "platform/platform.h"
#include "tests/test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char SENTINEL_TEXT[] = "the fuzzer must never touch this file";

void fail(const char *what)
{
    fprintf(stderr, "install_fuzz: invariant broken: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The scratch directory, the installer and the sentinel side by side.
    static ScratchDir base;
    static const std::string scratch = base.path + "/scratch", installer = base.path + "/installer",
                             sentinel = base.path + "/SENTINEL";
    if (!path_exists(sentinel)) {
        write_file(sentinel, SENTINEL_TEXT);
        // Commands in the package run a program that does nothing.
        setenv("COMSPEC", "/bin/true", 1);
    }
    mkdir(scratch.c_str(), 0755);
    write_file(installer, std::string((const char *)data, size));
    // Half the runs with file writers, half with the walk alone.
    setenv("VEMO_THREADS", size % 2 ? "4" : "1", 1);

    // The bytes as they are, with no file between.
    static PackageReader reader;
    PackageSource source;
    source_from_memory(&source, data, (int64_t)size);
    PackageLayout layout;
    bool tiles = check_package_layout(&reader, &source, &layout) == 0 && verify_package_block(&source, &layout) == 0;

    int status;
    {
        InsideDir inside(scratch);
        status = run_install(installer.c_str());
    }

    if (status != EXIT_COMPLETE && status != EXIT_INCOMPLETE && status != EXIT_DAMAGED)
        fail("an exit status that no run may give");
    if (tiles == (status == EXIT_DAMAGED))
        fail("the run and the tiling check disagree");
    for (const std::string &path : list_tree(base.path))
        if (path != "SENTINEL" && path != "installer" && path.compare(0, 8, "scratch/") != 0)
            fail("something was created outside the scratch directory");
    if (!path_exists(sentinel) || read_file(sentinel) != SENTINEL_TEXT)
        fail("the sentinel beside the scratch directory changed");
    if (!tiles && !list_tree(scratch).empty())
        fail("a package that does not tile created something");
    if ((status == EXIT_COMPLETE) == path_exists(installer))
        fail("the installer must be deleted exactly when the run is complete");

    remove_tree(scratch);
    unlink(installer.c_str());
    return 0;
}
