// A first manifest for a product tree: every directory, parents before
// children, each followed by its files, for the user to split into keep
// and replace sections. The tree is walked through directory handles and
// never through a link, so the walk stays below DIR and cannot go round.
#include "tools/vemopkg.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

// What the walk carries from one directory to the next.
struct TreeWalk {
    std::string root;       // DIR as given, for messages
    std::string manifest;   // the lines so far
    RuleState rules;        // the writing rules over those lines, as build checks them
    std::vector<std::pair<dev_t, ino_t>> way;  // the directories from DIR down to the one walked
    int refused;            // paths that a manifest cannot name or a package cannot store
};

std::string path_shown(const TreeWalk &walk, const std::string &relative)
{
    return escaped_text(relative.empty() ? walk.root : walk.root + "/" + relative);
}

// Manifest words are separated by blanks and lines by line ends, so a path
// with a blank cannot be named, and one with a control byte could smuggle
// in words or whole lines of its own (a file name with a newline in it
// could add a delete record). Messages show the path escaped.
bool path_nameable(const TreeWalk &walk, const std::string &relative)
{
    const char *cause = 0;
    if (std::any_of(relative.begin(), relative.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        cause = "a control character";
    else if (relative.find(' ') != std::string::npos)
        cause = "a blank";
    if (!cause)
        return true;
    fprintf(stderr, "vemopkg: %s: a manifest cannot name a path with %s\n", path_shown(walk, relative).c_str(),
            cause);
    return false;
}

// Adds a line to the manifest when the record that build would make of it
// can be stored: a name of at most 13 bytes (a directory's whole path), of
// one level for a file, not one the installer keeps for its own. Returns
// whether it could, after a message naming the path when not.
bool line_add(TreeWalk *walk, const std::string &relative, const std::string &line)
{
    ManifestEntry entry;
    std::string cause;
    size_t slash = relative.rfind('/');
    if (relative.find('\\', slash == std::string::npos ? 0 : slash + 1) != std::string::npos) {
        cause = "a \\ in a name is a DOS separator";
    } else if (parse_manifest_line(line, &entry, &cause) == 0) {
        PackageRecord record;
        int fault = make_manifest_record(entry, 0, 0, 0, &walk->rules, &record);
        if (fault != RULE_KEPT)
            cause = "\"" + display_name(entry.name.c_str()) + "\": " + describe_rule_fault(fault);
        if (fault == RULE_NAME_TOO_LONG && entry.kind == PKG_DIR)
            cause += " (a directory's record holds its whole path)";
    }
    if (!cause.empty()) {
        fprintf(stderr, "vemopkg: %s: a package cannot store it: %s\n", path_shown(*walk, relative).c_str(),
                cause.c_str());
        return false;
    }
    walk->manifest += line + "\n";
    return true;
}

// Says on standard error and in a comment of the manifest that a path is
// not in it, and why.
void path_leave_out(TreeWalk *walk, const std::string &relative, const std::string &why)
{
    fprintf(stderr, "vemopkg: %s: left out: %s\n", path_shown(*walk, relative).c_str(), why.c_str());
    walk->manifest += "# left out: " + escaped_text(relative) + ", " + why + "\n";
}

// Why an entry that is neither a file nor a directory is left out. A link
// is never followed: it may lead out of the tree (to /etc), or round it.
std::string odd_entry_cause(int directory, const std::string &name, const struct stat &status)
{
    if (S_ISFIFO(status.st_mode))
        return "a FIFO; a package holds files and directories only";
    if (S_ISSOCK(status.st_mode))
        return "a socket; a package holds files and directories only";
    if (!S_ISLNK(status.st_mode))
        return "a device; a package holds files and directories only";
    char target[PATH_MAX];
    ssize_t length = readlinkat(directory, name.c_str(), target, sizeof target - 1);
    std::string to = length < 0 ? "" : " to " + escaped_text(std::string(target, (size_t)length));
    return "a link" + to + "; a package holds no links, and init follows none";
}

// Adds the lines of the directory open on handle (which it closes), then
// its subdirectories'. A path that cannot be named or stored counts in
// walk->refused.
void tree_walk(TreeWalk *walk, int handle, const std::string &relative)
{
    struct stat status;
    if (fstat(handle, &status) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot read the directory: %s\n", path_shown(*walk, relative).c_str(),
                strerror(errno));
        walk->refused++;
        close(handle);
        return;
    }
    // Without links a loop takes a bind mount; its way back up is left out.
    std::pair<dev_t, ino_t> here(status.st_dev, status.st_ino);
    if (std::find(walk->way.begin(), walk->way.end(), here) != walk->way.end()) {
        path_leave_out(walk, relative, "a directory above it again (a mount), which would lead round");
        close(handle);
        return;
    }
    std::string dos = relative;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    if (!line_add(walk, relative, "dir " + (dos.empty() ? std::string(".") : dos))) {
        walk->refused++;
        close(handle);
        return;
    }
    DIR *directory = fdopendir(handle);
    if (!directory) {
        fprintf(stderr, "vemopkg: %s: cannot read the directory: %s\n", path_shown(*walk, relative).c_str(),
                strerror(errno));
        walk->refused++;
        close(handle);
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *item = readdir(directory)) {
        if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0)
            names.push_back(item->d_name);
        errno = 0;
    }
    if (errno != 0) {
        fprintf(stderr, "vemopkg: %s: cannot read the directory: %s\n", path_shown(*walk, relative).c_str(),
                strerror(errno));
        walk->refused++;
    }
    std::sort(names.begin(), names.end());

    std::vector<std::string> subdirectories;
    for (const std::string &name : names) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        if (!path_nameable(*walk, child)) {
            walk->refused++;
            continue;
        }
        if (fstatat(dirfd(directory), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            fprintf(stderr, "vemopkg: %s: cannot look at it: %s\n", path_shown(*walk, child).c_str(),
                    strerror(errno));
            walk->refused++;
        } else if (S_ISDIR(status.st_mode)) {
            subdirectories.push_back(name);
        } else if (!S_ISREG(status.st_mode)) {
            path_leave_out(walk, child, odd_entry_cause(dirfd(directory), name, status));
        } else if (!line_add(walk, child, "file " + name + " " + child)) {
            walk->refused++;
        }
    }
    walk->way.push_back(here);
    for (const std::string &name : subdirectories) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        // Not through a link, should one have taken the directory's place.
        int below = openat(dirfd(directory), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0) {
            fprintf(stderr, "vemopkg: %s: cannot read the directory: %s\n", path_shown(*walk, child).c_str(),
                    strerror(errno));
            walk->refused++;
            continue;
        }
        tree_walk(walk, below, child);
    }
    walk->way.pop_back();
    closedir(directory);
}

}  // namespace

int print_manifest_for_tree(const std::string &directory)
{
    int handle = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
        fprintf(stderr, "vemopkg: %s: not a directory: %s\n", escaped_text(directory).c_str(), strerror(errno));
        return TOOL_FAILED;
    }
    TreeWalk walk;
    walk.root = directory;
    walk.refused = 0;
    init_rule_state(&walk.rules);
    // The tree's name stands only in the comment, escaped so that it stays
    // one comment line.
    walk.manifest = "# Manifest for " + escaped_text(directory) +
                    ". Sources count from the manifest's directory: save\n"
                    "# it there. Put the operator's own files under \"keep\" and the program\n"
                    "# files under \"replace\", with a \"dir\" again after \"replace\".\n";
    tree_walk(&walk, handle, "");
    free_rule_state(&walk.rules);
    // Nothing is printed unless the whole tree can be named and stored: a
    // manifest that leaves files out without a word, or that build then
    // refuses, helps no one.
    if (walk.refused != 0)
        return TOOL_FAILED;
    fputs(walk.manifest.c_str(), stdout);
    return TOOL_OK;
}
