// Fuzzes what vemopkg reads from an installer someone hands it: list (as text
// and as JSON), check and plan on arbitrary bytes. Beyond the sanitizers:
// they never report success on a package that does not tile or fails its
// integrity block, and plan changes nothing in the directory that it plans
// for.
#include "package/package.h"
#include "platform/platform.h"
#include "tests/test_support.h"
#include "tools/vemopkg.h"

#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

void fail(const char *what)
{
    fprintf(stderr, "inspect_fuzz: invariant broken: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ScratchDir base;
    static const std::string installer = base.path + "/installer", target = base.path + "/target";
    mkdir(target.c_str(), 0755);
    write_file(installer, std::string((const char *)data, size));
    // The bytes as they are, with no file between.
    static PackageReader reader;
    PackageSource source;
    source_from_memory(&source, data, (int64_t)size);
    PackageLayout layout;
    // list reads the layout; check and plan verify the integrity block too.
    bool tiles = check_package_layout(&reader, &source, &layout) == 0;
    bool sound = tiles && verify_package_block(&source, &layout) == 0;

    int listed = list_installer(installer, false);
    int listed_json = list_installer(installer, true);
    int checked = check_installer(installer, false);
    // The names that Windows reads otherwise only add problems.
    int checked_for_windows = check_installer(installer, true);
    int planned;
    {
        // The plan enters its directory; the next input starts from here.
        InsideDir here(".");
        planned = plan_installer(installer, target);
    }
    fflush(stdout);

    if (!tiles && (listed == TOOL_OK || listed_json == TOOL_OK))
        fail("a package that does not tile was listed");
    if (checked != TOOL_OK && checked_for_windows == TOOL_OK)
        fail("a package that check refuses passed the check for Windows");
    if (!sound && (checked == TOOL_OK || planned == TOOL_OK))
        fail("success reported on a package that does not tile or fails its integrity block");
    if (tiles && (listed != TOOL_OK || listed_json != TOOL_OK))
        fail("a package that tiles could not be listed");
    if (sound && planned != TOOL_OK)
        fail("an intact package could not be planned");
    if (!list_tree(target).empty())
        fail("plan changed its directory");
    return 0;
}
