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

// Manifest words are separated by blanks and lines by line ends, so a path
// with a blank cannot be named, and one with a control byte could smuggle
// in words or whole lines of its own (a file name with a newline in it
// could add a delete record). Messages show the path escaped.
bool path_nameable(const std::string &root, const std::string &relative)
{
    const char *cause = 0;
    if (std::any_of(relative.begin(), relative.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        cause = "a control character";
    else if (relative.find(' ') != std::string::npos)
        cause = "a blank";
    if (!cause)
        return true;
    fprintf(stderr, "vemopkg: %s: a manifest cannot name a path with %s\n",
            escaped_text(root + "/" + relative).c_str(), cause);
    return false;
}

// Adds the directory's lines to manifest, then its subdirectories'. Returns
// the number of entries that a manifest cannot name.
int tree_print(const std::string &root, const std::string &relative, std::string *manifest)
{
    std::string here = relative.empty() ? root : root + "/" + relative;
    DIR *directory = opendir(here.c_str());
    if (!directory) {
        fprintf(stderr, "vemopkg: %s: cannot read the directory: %s\n", escaped_text(here).c_str(),
                strerror(errno));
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
    *manifest += "dir " + (dos.empty() ? std::string(".") : dos) + "\n";
    for (const std::string &name : files) {
        std::string source = relative.empty() ? name : relative + "/" + name;
        if (!path_nameable(root, source)) {
            unnamed++;
            continue;
        }
        *manifest += "file " + name + " " + source + "\n";
    }
    for (const std::string &name : subdirectories) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        if (!path_nameable(root, child)) {
            unnamed++;
            continue;
        }
        unnamed += tree_print(root, child, manifest);
    }
    return unnamed;
}

}  // namespace

int print_manifest_for_tree(const std::string &directory)
{
    struct stat status;
    errno = 0;
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        fprintf(stderr, "vemopkg: %s: not a directory%s%s\n", escaped_text(directory).c_str(), errno ? ": " : "",
                errno ? strerror(errno) : "");
        return TOOL_FAILED;
    }
    // The tree's name stands only in the comment, escaped so that it stays
    // one comment line.
    std::string manifest = "# Manifest for " + escaped_text(directory) +
                           ". Sources count from the manifest's directory: save\n"
                           "# it there. Put the operator's own files under \"keep\" and the program\n"
                           "# files under \"replace\", with a \"dir\" again after \"replace\".\n";
    // Nothing is printed unless the whole tree can be named: a manifest
    // that leaves files out would build without a word.
    if (tree_print(directory, "", &manifest) != 0)
        return TOOL_FAILED;
    fputs(manifest.c_str(), stdout);
    return TOOL_OK;
}
