// Fuzzes the whole install run: arbitrary bytes as the installer file, laid
// down in a scratch directory. Besides the sanitizers, it checks that nothing
// appears outside the scratch directory, that the sentinel beside it is left
// alone, and that a package which does not tile creates nothing at all.
#include "installer/install_state.h"
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string base, scratch, installer, sentinel;
const char SENTINEL_TEXT[] = "the fuzzer must never touch this file";

void fail(const char *what)
{
    fprintf(stderr, "install_fuzz: invariant broken: %s\n", what);
    abort();
}

void remove_below(const std::string &path)
{
    DIR *directory = opendir(path.c_str());
    if (!directory)
        return;
    while (dirent *item = readdir(directory)) {
        std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        std::string child = path + "/" + name;
        struct stat status;
        if (lstat(child.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            chmod(child.c_str(), 0700);
            remove_below(child);
            rmdir(child.c_str());
        } else {
            unlink(child.c_str());
        }
    }
    closedir(directory);
}

// Names in a directory other than "." and "..".
int count_entries(const std::string &path, const char *allowed_a, const char *allowed_b, const char *allowed_c)
{
    int others = 0;
    DIR *directory = opendir(path.c_str());
    if (!directory)
        fail("a directory of the fuzzer vanished");
    while (dirent *item = readdir(directory)) {
        const char *name = item->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..") || (allowed_a && !strcmp(name, allowed_a)) ||
            (allowed_b && !strcmp(name, allowed_b)) || (allowed_c && !strcmp(name, allowed_c)))
            continue;
        others++;
    }
    closedir(directory);
    return others;
}

void set_up()
{
    char pattern[] = "/tmp/vemo-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        fail("no scratch directory");
    base = pattern;
    scratch = base + "/scratch";
    installer = base + "/installer";
    sentinel = base + "/SENTINEL";
    mkdir(scratch.c_str(), 0755);
    FILE *file = fopen(sentinel.c_str(), "wb");
    fputs(SENTINEL_TEXT, file);
    fclose(file);
    // Commands in the package run a program that does nothing.
    setenv("COMSPEC", "/bin/true", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (base.empty())
        set_up();
    FILE *file = fopen(installer.c_str(), "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        fail("cannot write the installer file");

    int handle = file_open(installer.c_str(), FILE_ACCESS_READ, FILE_PERMISSION_READ_WRITE);
    PackageLayout layout;
    bool tiles = check_package_layout(handle, &layout) == 0;
    file_close(handle);

    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(scratch.c_str()) != 0)
        fail("cannot enter the scratch directory");
    int status = run_install(installer.c_str());
    if (chdir(previous) != 0)
        fail("cannot leave the scratch directory");

    if (status != EXIT_COMPLETE && status != EXIT_INCOMPLETE && status != EXIT_DAMAGED)
        fail("an exit status that no run may give");
    if (tiles == (status == EXIT_DAMAGED))
        fail("the run and the tiling check disagree");
    if (count_entries(base, "scratch", "installer", "SENTINEL") != 0)
        fail("something was created outside the scratch directory");
    char text[sizeof SENTINEL_TEXT + 8] = {};
    file = fopen(sentinel.c_str(), "rb");
    if (!file || fread(text, 1, sizeof text, file) != strlen(SENTINEL_TEXT) || strcmp(text, SENTINEL_TEXT) != 0)
        fail("the sentinel beside the scratch directory changed");
    fclose(file);
    if (!tiles && count_entries(scratch, 0, 0, 0) != 0)
        fail("a package that does not tile created something");
    if ((status == EXIT_COMPLETE) == (access(installer.c_str(), F_OK) == 0))
        fail("the installer must be deleted exactly when the run is complete");

    remove_below(scratch);
    unlink(installer.c_str());
    return 0;
}
