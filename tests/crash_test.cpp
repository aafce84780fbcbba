// The real installer killed outright (SIGKILL, so no handler runs) before
// each of its system calls in turn, in a fresh and in an update
// installation: no file ever stands under its own name with a part of its
// content or without its stamp, and a second run of the kept installer ends
// with the very tree of a run that was never killed.
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>

namespace {

// One version of the product. The versions share every name; contents and
// stamps differ, and each file has a stamp of its own, so that content or a
// stamp that went to the wrong file or came from the wrong run shows.
std::vector<Entry> product(unsigned version)
{
    unsigned date = 0x1C28 + 0x20 * version;  // one month a version
    unsigned seed = 100 * version, second = 0;
    auto file = [&](const std::string &name, size_t size) {
        second++;
        return file_entry(name, pattern_bytes(size + version, seed + second), date, 0x1440 + second);
    };
    auto touch = [&](const std::string &name) {
        second++;
        return touch_entry(name, date, 0x1440 + second);
    };
    std::vector<Entry> package = {keep_entry(),
                                  dir_entry("."),
                                  file("CONFIG.DAT", 700),
                                  file("README.TXT", 3000),
                                  // Several chunks of the copy buffer, so a kill can fall between writes.
                                  file("MSGBASE.DAT", 40000),
                                  touch("CALLERS.LOG"),
                                  // New directories, one inside the other, and the outer one named again.
                                  dir_entry("DATA"),
                                  file("USERS.DAT", 5000),
                                  dir_entry("DATA\\MAIL"),
                                  file("INBOX.DAT", 3000),
                                  dir_entry("DATA"),
                                  file("NODES.DAT", 900),
                                  replace_entry(),
                                  dir_entry("."),
                                  file("VEMO.EXE", 30000),
                                  file("HELP.TXT", 1500),
                                  // Stamped again by every run, never truncated.
                                  touch("STAMP.LOG"),
                                  dir_entry("DATA"),
                                  file("LANG.DAT", 20000)};
    // A directory that only the second version has: new in its update too.
    if (version >= 2) {
        package.push_back(dir_entry("NEWS"));
        package.push_back(file("NEWS.TXT", 4000));
        package.push_back(file("OLD.TXT", 200));
    }
    return package;
}

struct Laid {
    std::string content;
    long long stamp;
    bool operator==(const Laid &other) const { return content == other.content && stamp == other.stamp; }
};
using Files = std::map<std::string, Laid>;

// What a run that completes lays down over the files already there, by the
// rules of the records: an update skips the keep section, a fresh run keeps
// a file there with content, a touch stamps what is there.
Files laid_down(const std::vector<Entry> &package, bool update, Files files, std::set<std::string> *directories)
{
    bool keep = false;
    std::string directory;
    for (const Entry &entry : package) {
        bool skipping = keep && update;
        std::string path = directory + entry.name;
        switch (entry.kind) {
        case PKG_KEEP:
            keep = true;
            break;
        case PKG_REPLACE:
            keep = false;
            break;
        case PKG_DIR:
            if (skipping)
                break;
            directory = entry.name == "." ? "" : entry.name + "/";
            std::replace(directory.begin(), directory.end(), '\\', '/');
            if (!directory.empty())
                directories->insert(directory);
            break;
        case PKG_FILE:
            if (skipping || (keep && files.count(path) && !files[path].content.empty()))
                break;
            files[path] = {entry.content, dos_stamp_seconds(entry.date, entry.time)};
            break;
        case PKG_TOUCH:
            if (!skipping)
                files[path].stamp = dos_stamp_seconds(entry.date, entry.time);
            break;
        }
    }
    return files;
}

Files files_in(const std::string &root)
{
    Files files;
    for (const std::string &path : list_tree(root))
        if (path.back() != '/')
            files[path] = {read_file(root + "/" + path), modification_seconds(root + "/" + path)};
    return files;
}

std::vector<std::string> listing(const Files &files, const std::set<std::string> &directories)
{
    std::vector<std::string> paths(directories.begin(), directories.end());
    for (const auto &file : files)
        paths.push_back(file.first);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string describe(const Files &files)
{
    std::ostringstream out;
    for (const auto &file : files)
        out << "\n  " << file.first << ": " << file.second.content.size() << " bytes, stamp " << file.second.stamp;
    return out.str();
}

const char *const INSTALLER = "SETUP";
const char *const MARKER = ".vemo-install-incomplete";
const char *const LOCK = ".vemo-install-lock";
const char *const PART_PREFIX = ".vemo-part-";
const char *const STAGING = ".vemo-staging/";

// Every call that the stub might make on its way: those that change the
// disk, those that read the package, and the looks between them. A kind
// that a run does not make is left out.
const char *const KINDS[] = {"openat", "open",   "write",   "pwrite64", "pread64", "read",       "renameat",
                             "renameat2", "rename", "linkat", "utimensat", "close",  "mkdir",   "mkdirat",
                             "unlink",  "unlinkat", "newfstatat", "stat", "lstat",    "fchmod",  "fchown"};

// How often each kind was called by the busiest tracee of a run logged by
// strace -f: kills are counted per call kind and per thread.
std::map<std::string, int> calls_per_kind(const std::string &log)
{
    std::map<std::string, std::map<std::string, int>> per_thread;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        size_t call = line.find_first_not_of(' ', space);
        if (call == std::string::npos)
            continue;
        std::string thread = line.substr(0, space), rest = line.substr(call);
        size_t name_end = rest.find('(');
        if (name_end == std::string::npos || name_end == 0 ||
            rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != name_end)
            continue;  // "<... resumed>", "+++ exited", "--- SIG..."
        per_thread[rest.substr(0, name_end)][thread]++;
    }
    std::map<std::string, int> counts;
    for (const auto &kind : per_thread)
        for (const auto &thread : kind.second)
            counts[kind.first] = std::max(counts[kind.first], thread.second);
    return counts;
}

// Where in 1..count to kill: every call while they are few, evenly spread
// ones and the last otherwise.
std::vector<int> kill_points(int count)
{
    const int most = 40;
    std::vector<int> points;
    int step = count <= most ? 1 : (count + most - 1) / most;
    for (int n = 1; n <= count; n += step)
        points.push_back(n);
    if (!points.empty() && points.back() != count)
        points.push_back(count);
    return points;
}

// Runs the installer in root, under strace when there are options for it,
// with the file writer threads given (1: the walk alone).
ProcessResult run_installer(const std::string &root, int threads, const std::vector<std::string> &strace_options = {})
{
    ProcessOptions options{root, {"COMSPEC=/bin/true", "VEMO_THREADS=" + std::to_string(threads)}};
    std::string installer = root + "/" + INSTALLER;
    if (strace_options.empty())
        return run_process(installer, {}, options);
    std::vector<std::string> arguments = strace_options;
    arguments.push_back(installer);
    return run_process("/usr/bin/strace", arguments, options);
}

TEST(Crashes, AKillAtAnyCallLeavesWholeFilesAndASecondRunCompletesTheTree)
{
    if (system("strace -o /dev/null -e trace=none true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    if (dynamically_linked(read_stub()))
        GTEST_SKIP() << "the stub is linked dynamically; its loader's calls would take the kills";
    struct Scenario {
        const char *title;
        bool update;  // a complete fresh run of the old version comes first
        bool with_block;
        int threads;  // file writer threads; 1: the walk alone
    } scenarios[] = {
        {"a fresh installation", false, false, 1},
        {"an update installation", true, false, 1},
        {"a fresh installation with an integrity block, by four writers", false, true, 4},
        {"an update installation with an integrity block, by four writers", true, true, 4},
    };
    std::vector<Entry> old_package = product(1), new_package = product(2);
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.title);
        ScratchDir scratch;
        // The installers' bytes, made once.
        std::string old_bytes, new_bytes;
        {
            std::string path = scratch.path + "/made";
            auto make = s.with_block ? write_installer_with_block : write_installer;
            old_bytes = make(path, read_stub(), old_package);
            new_bytes = make(path, read_stub(), new_package);
        }
        std::set<std::string> directories;
        Files before = s.update ? laid_down(old_package, false, {}, &directories) : Files{};
        Files expected = laid_down(new_package, s.update, before, &directories);
        // What the run of the new version may put under each name, beside
        // what was there: the file as its record lays it down.
        std::set<std::string> new_directories;
        Files from_records = laid_down(new_package, s.update, {}, &new_directories);

        int serial = 0;
        // A fresh target holding what the run to be killed starts from.
        auto prepare = [&]() {
            std::string root = scratch.path + "/target-" + std::to_string(serial++);
            mkdir(root.c_str(), 0755);
            std::string installer = root + "/" + INSTALLER;
            if (s.update) {
                write_file(installer, old_bytes);
                chmod(installer.c_str(), 0755);
                ProcessResult old_run = run_installer(root, s.threads);
                EXPECT_EQ(old_run.status, 0) << "the old version's fresh run\n" << old_run.err;
                EXPECT_EQ(files_in(root), before) << describe(files_in(root));
            }
            write_file(installer, new_bytes);
            chmod(installer.c_str(), 0755);
            return root;
        };

        // The reference: a run never killed, logged to count its calls.
        std::string kinds;
        for (const char *kind : KINDS)
            kinds += std::string(kinds.empty() ? "" : ",") + kind;
        std::string log = scratch.path + "/calls.log";
        std::string reference_root = prepare();
        ProcessResult reference = run_installer(reference_root, s.threads, {"-f", "-qq", "-o", log, "-e", "trace=" + kinds});
        ASSERT_EQ(reference.status, 0) << reference.err;
        Files reference_files = files_in(reference_root);
        std::vector<std::string> reference_tree = list_tree(reference_root);
        ASSERT_EQ(reference_files, expected) << describe(reference_files);
        ASSERT_EQ(reference_tree, listing(expected, directories));
        std::map<std::string, int> counts = calls_per_kind(read_file(log));
        for (const char *kind : {"openat", "write", "pread64", "utimensat", "close"})
            ASSERT_TRUE(counts.count(kind)) << kind << " is among the calls of a run";
        ASSERT_TRUE(counts.count("renameat") || counts.count("renameat2") || counts.count("rename") ||
                    counts.count("linkat"))
            << "files are linked or renamed into place";

        int points = 0, after_completion = 0, left_apart = 0;
        std::string summary;
        for (const auto &kind : counts) {
            summary += " " + kind.first + " " + std::to_string(kind.second);
            for (int nth : kill_points(kind.second)) {
                std::string where = "killed at " + kind.first + " " + std::to_string(nth) + " of " +
                                    std::to_string(kind.second);
                SCOPED_TRACE(where);
                points++;
                std::string root = prepare(), installer = root + "/" + INSTALLER;
                ProcessResult killed = run_installer(
                    root, s.threads, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + kind.first, "-e",
                           "inject=" + kind.first + ":signal=SIGKILL:when=" + std::to_string(nth)});
                ASSERT_TRUE(killed.status == 128 + SIGKILL || killed.status == 0)
                    << "status " << killed.status << "\n" << killed.err;

                // What the kill left: under its own name only a whole file,
                // stamped, of one version or the other.
                left_apart += path_exists(root + "/" + STAGING);
                for (const std::string &path : list_tree(root)) {
                    std::string name = path.substr(path.rfind('/', path.size() - 2) + 1);
                    if (path.compare(0, strlen(STAGING), STAGING) == 0) {
                        // New directories in the making, which the next run removes.
                    } else if (path.back() == '/') {
                        EXPECT_TRUE(directories.count(path)) << "an unknown directory " << path;
                    } else if (name.compare(0, strlen(PART_PREFIX), PART_PREFIX) == 0 || path == INSTALLER) {
                        // A part in the making, which the next run removes.
                    } else if (path == MARKER) {
                        EXPECT_FALSE(s.update) << "an update installation never marks itself incomplete";
                    } else if (path == LOCK) {
                        // The lock that the killed run held, which the next run takes over and removes.
                    } else {
                        Laid there = {read_file(root + "/" + path), modification_seconds(root + "/" + path)};
                        bool old_one = before.count(path) && before[path] == there;
                        bool new_one = from_records.count(path) && from_records[path] == there;
                        EXPECT_TRUE(old_one || new_one)
                            << path << ": " << there.content.size() << " bytes, stamp " << there.stamp
                            << ", is neither version whole and stamped";
                    }
                }

                if (!path_exists(installer)) {
                    // The kill came after the run had deleted its installer:
                    // nothing can run again, so the run must be done.
                    after_completion++;
                    EXPECT_EQ(list_tree(root), reference_tree)
                        << "a run past deleting its installer leaves neither marker nor part";
                    EXPECT_EQ(files_in(root), reference_files);
                    remove_tree(root);
                    continue;
                }
                EXPECT_NE(killed.status, 0) << "a complete run deletes its installer";
                ProcessResult again = run_installer(root, s.threads);
                EXPECT_EQ(again.status, 0) << again.err;
                EXPECT_EQ(list_tree(root), reference_tree);
                Files after = files_in(root);
                EXPECT_EQ(after, reference_files) << describe(after);
                remove_tree(root);
            }
        }
        std::cout << s.title << ": " << points << " kill points, " << after_completion
                  << " after the installer was deleted; calls:" << summary << "\n";
        // With writers the walk's own calls, some of them after the end,
        // are a larger share of the kill points.
        EXPECT_LT(after_completion * 5, points) << "nearly every kill must fall inside the run";
        EXPECT_GT(left_apart, 0) << "some kills must fall while a new directory is built apart";
    }
}

}  // namespace
