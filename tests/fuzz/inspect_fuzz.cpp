// Fuzzes what vemopkg reads from an installer someone hands it: list (as text
// and as JSON), check and plan on arbitrary bytes. Beyond the sanitizers:
// they never report success on a package that does not tile, and plan
// changes nothing in the directory that it plans for.
#include "package/package.h"
#include "platform/platform.h"
#include "tools/vemopkg.h"

#include <dirent.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

std::string base, installer, target;

void fail(const char *what)
{
    fprintf(stderr, "inspect_fuzz: invariant broken: %s\n", what);
    abort();
}

bool directory_empty(const std::string &path)
{
    DIR *directory = opendir(path.c_str());
    if (!directory)
        fail("the plan's directory vanished");
    int names = 0;
    while (dirent *item = readdir(directory))
        names += std::string(item->d_name) != "." && std::string(item->d_name) != "..";
    closedir(directory);
    return names == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (base.empty()) {
        char pattern[] = "/tmp/vemo-inspect-fuzz-XXXXXX";
        if (!mkdtemp(pattern))
            fail("no scratch directory");
        base = pattern;
        installer = base + "/installer";
        target = base + "/target";
        mkdir(target.c_str(), 0755);
    }
    FILE *file = fopen(installer.c_str(), "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        fail("cannot write the installer file");
    int handle = file_open(installer.c_str(), FILE_ACCESS_READ, FILE_PERMISSION_READ_WRITE);
    PackageLayout layout;
    bool tiles = check_package_layout(handle, &layout) == 0;
    file_close(handle);

    int listed = list_installer(installer, false);
    int listed_json = list_installer(installer, true);
    int checked = check_installer(installer);
    char previous[4096];
    if (!getcwd(previous, sizeof previous))
        fail("no current directory");
    int planned = plan_installer(installer, target);
    if (chdir(previous) != 0)
        fail("cannot go back to the current directory");
    fflush(stdout);

    if (!tiles && (listed == TOOL_OK || listed_json == TOOL_OK || checked == TOOL_OK || planned == TOOL_OK))
        fail("success reported on a package that does not tile");
    if (tiles && (listed != TOOL_OK || listed_json != TOOL_OK || planned != TOOL_OK))
        fail("an intact package could not be listed or planned");
    if (!directory_empty(target))
        fail("plan changed its directory");
    return 0;
}
