// A first manifest for a product tree: every directory, parents before
// children, each followed by its files, for the user to split into keep
// and replace sections.
#include "tools/vemopkg.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

// Manifest words are separated by blanks, so a path with one cannot be named.
bool path_nameable(const std::string &root, const std::string &relative)
{
    if (relative.find_first_of(" \t") == std::string::npos)
        return true;
    fprintf(stderr, "vemopkg: %s/%s: a manifest cannot name a path with a blank\n", root.c_str(),
            relative.c_str());
    return false;
}

// Prints the directory's lines, then its subdirectories'. Returns the
// number of entries that a manifest cannot name.
int tree_print(const std::string &root, const std::string &relative)
{
    std::string here = relative.empty() ? root : root + "/" + relative;
    DIR *directory = opendir(here.c_str());
    if (!directory) {
        fprintf(stderr, "vemopkg: %s: cannot read the directory: %s\n", here.c_str(), strerror(errno));
        return 1;
    }
    std::vector<std::string> files, subdirectories;
    while (dirent *item = readdir(directory)) {
        std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status;
        if (stat((here + "/" + name).c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode))
            subdirectories.push_back(name);
        else if (S_ISREG(status.st_mode))
            files.push_back(name);
    }
    closedir(directory);
    std::sort(files.begin(), files.end());
    std::sort(subdirectories.begin(), subdirectories.end());

    int unnamed = 0;
    std::string dos = relative;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    printf("dir %s\n", dos.empty() ? "." : dos.c_str());
    for (const std::string &name : files) {
        std::string source = relative.empty() ? name : relative + "/" + name;
        if (!path_nameable(root, source)) {
            unnamed++;
            continue;
        }
        printf("file %s %s\n", name.c_str(), source.c_str());
    }
    for (const std::string &name : subdirectories) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        if (!path_nameable(root, child)) {
            unnamed++;
            continue;
        }
        unnamed += tree_print(root, child);
    }
    return unnamed;
}

}  // namespace

int print_manifest_for_tree(const std::string &directory)
{
    struct stat status;
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        fprintf(stderr, "vemopkg: %s: not a directory%s%s\n", directory.c_str(), errno ? ": " : "",
                errno ? strerror(errno) : "");
        return TOOL_FAILED;
    }
    printf("# Manifest for %s. Sources count from the manifest's directory: save\n"
           "# it there. Put the operator's own files under \"keep\" and the program\n"
           "# files under \"replace\", with a \"dir\" again after \"replace\".\n",
           directory.c_str());
    return tree_print(directory, "") == 0 ? TOOL_OK : TOOL_FAILED;
}
