// Comparing an installed directory with what an installer lays down: each
// path that the package leaves a directory, a file, an empty file or
// nothing at, as a fresh installation walks it through the run's own step,
// against what the disk holds there, content, stamp and all. What the
// operator changed of the keep section is told apart from what differs.
#include "tools/vemopkg.h"

#include "installer/install_state.h"
#include "platform/cp437.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

namespace {

// What the package leaves at a path.
enum ExpectedKind {
    EXPECT_DIRECTORY,
    EXPECT_FILE,     // a file with the content of a record
    EXPECT_TOUCHED,  // an empty file, or one whose content the package leaves as it finds it
    EXPECT_ABSENT,   // deleted
};

struct Expected {
    std::string path;  // normalised, code page 437
    int kind;          // an ExpectedKind
    bool keep;         // laid down by a keep section: the operator's own from then on
    int64_t content_offset, size;  // EXPECT_FILE
    unsigned date, time;           // EXPECT_FILE and EXPECT_TOUCHED
};

// How a path compares. The names are those of the JSON report.
enum Comparison {
    SAME,
    CHANGED_BY_OPERATOR,  // a keep section's file that differs: the operator's, and no fault
    DIFFERS,              // content
    STAMP_DIFFERS,
    MISSING,
    WRONG_TYPE,           // a directory where a file belongs, a FIFO, a link, ...
    PRESENT,              // the package deletes it
    KEPT_READ_ONLY,       // the package deletes it, and the run keeps a read-only file
    UNREADABLE,           // what stands there cannot be read or looked at: no telling whose it is
    COMPARISON_COUNT,
};

const char *const COMPARISON_NAMES[COMPARISON_COUNT] = {
    "matches", "changed_by_operator", "differs", "stamp_differs", "missing", "wrong_type", "present", "kept_read_only",
    "unreadable",
};
const char *const COMPARISON_WORDS[COMPARISON_COUNT] = {
    "matches", "changed by the operator", "differs", "stamp differs", "missing", "not what belongs there",
    "present, though deleted", "kept: read-only", "cannot be read",
};
const char *const KIND_NAMES[] = {"directory", "file", "empty file", "deleted"};

bool comparison_fails(int comparison)
{
    return comparison != SAME && comparison != CHANGED_BY_OPERATOR && comparison != KEPT_READ_ONLY;
}

struct Finding {
    const Expected *expected;
    int comparison;
    std::string detail;  // what differs, for the user
};

// The paths that a fresh installation leaves, in the order in which the
// package first names them, through the run's own step and rules.
std::vector<Expected> expected_paths(const PackageListing &listing, int64_t *commands)
{
    std::vector<Expected> paths;
    std::map<std::string, size_t> index;
    WalkState walk;
    init_walk_state(&walk, false);
    *commands = 0;
    for (const ListedRecord &listed : listing.records) {
        const PackageRecord &record = listed.record;
        int action = step_record(&walk, &record);
        char path[PACKAGE_PATH_SIZE];
        int fault = PATH_USABLE;
        if (action == ACTION_APPLY_EXEC)
            ++*commands;
        if (action == ACTION_APPLY_DIR || action == ACTION_APPLY_DELETE)
            fault = normalize_package_path(record.name, path);
        else if (action == ACTION_APPLY_FILE || action == ACTION_APPLY_TOUCH)
            fault = target_path(&walk, record.name, path);
        else
            continue;
        // A path that the run refuses leaves nothing; "." is there anyway.
        if (fault != PATH_USABLE || strcmp(path, ".") == 0)
            continue;
        auto found = index.find(path);
        Expected *before = found == index.end() ? nullptr : &paths[found->second];
        Expected now = {path, EXPECT_DIRECTORY, !walk.replace_mode, 0, 0, record.date, record.time};
        if (action == ACTION_APPLY_DELETE) {
            now.kind = EXPECT_ABSENT;
        } else if (action == ACTION_APPLY_FILE) {
            // The run's own rule on a file with content that stands there.
            if (before && before->kind == EXPECT_FILE && keeps_existing_file(&walk, before->size))
                continue;
            now.kind = EXPECT_FILE;
            now.content_offset = listed.offset + PACKAGE_RECORD_SIZE;
            now.size = record.size;
        } else if (action == ACTION_APPLY_TOUCH) {
            // An empty-file record never truncates: a file before it keeps
            // its content and takes the new stamp.
            if (before && before->kind == EXPECT_FILE) {
                before->date = record.date;
                before->time = record.time;
                continue;
            }
            now.kind = EXPECT_TOUCHED;
        } else if (before && before->kind == EXPECT_DIRECTORY) {
            continue;
        }
        if (before) {
            *before = now;
        } else {
            index[path] = paths.size();
            paths.push_back(now);
        }
    }
    return paths;
}

// The seconds that the run stamps a DOS date and time as: local time, the
// fields clamped as every platform clamps them.
time_t stamp_seconds(unsigned date, unsigned time)
{
    StampFields fields;
    stamp_fields(date, time, &fields);
    struct tm local = {};
    local.tm_year = (int)fields.year - 1900;
    local.tm_mon = (int)fields.month - 1;
    local.tm_mday = (int)fields.day;
    local.tm_hour = (int)fields.hour;
    local.tm_min = (int)fields.minute;
    local.tm_sec = (int)fields.second;
    local.tm_isdst = -1;
    return mktime(&local);
}

std::string local_time_text(time_t seconds)
{
    struct tm local;
    char text[32] = "";
    if (localtime_r(&seconds, &local))
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Opens the file at a package path for reading, through the run's own
// directory handles and translation of names. Returns a handle, or -1.
int package_file_open(const std::string &path)
{
    int dir = dir_open(parent_of(path).c_str());
    if (dir < 0)
        return -1;
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char disk[NAME_MAX + 1];
    int handle = -1;
    if (cp437_to_utf8(name.c_str(), true, disk, sizeof disk) >= 0)
        handle = openat(dir, disk, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int saved = errno;
    dir_close(dir);
    errno = saved;
    return handle;
}

// Where the file's bytes first differ from the content, -1 when they do
// not, or -2 when either cannot be read (errno).
int64_t first_difference(int installer, const Expected &expected, int file)
{
    const int64_t chunk = 1 << 16;
    std::vector<char> ours((size_t)chunk), theirs((size_t)chunk);
    for (int64_t at = 0; at < expected.size; at += chunk) {
        int64_t want = expected.size - at < chunk ? expected.size - at : chunk;
        if (file_read_at(installer, ours.data(), want, expected.content_offset + at) != want ||
            file_read_at(file, theirs.data(), want, at) != want)
            return -2;
        if (memcmp(ours.data(), theirs.data(), (size_t)want) != 0)
            for (int64_t i = 0;; i++)
                if (ours[(size_t)i] != theirs[(size_t)i])
                    return at + i;
    }
    return -1;
}

// Compares a file or an empty file with what stands at its path.
Finding file_compare(int installer, const Expected &expected, const PathFacts &facts)
{
    Finding finding = {&expected, SAME, ""};
    if (facts.is_directory || (facts.is_link && !facts.links_file) || (!facts.is_regular && !facts.is_link)) {
        finding.comparison = WRONG_TYPE;
        finding.detail = facts.is_directory ? "a directory stands there"
                         : facts.is_link    ? "a link stands there that the installer would not follow"
                                            : "something other than a regular file stands there";
        return finding;
    }
    int file = package_file_open(expected.path);
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0) {
        finding.comparison = UNREADABLE;
        finding.detail = strerror(errno);
        if (file >= 0)
            close(file);
        return finding;
    }
    if (expected.kind == EXPECT_FILE && status.st_size != expected.size) {
        finding.comparison = DIFFERS;
        finding.detail = std::to_string((long long)status.st_size) + " bytes, the package's " +
                         std::to_string((long long)expected.size);
    } else if (expected.kind == EXPECT_FILE) {
        int64_t at = first_difference(installer, expected, file);
        if (at == -2) {
            finding.comparison = UNREADABLE;
            finding.detail = describe_read_failure(errno);
        } else if (at >= 0) {
            finding.comparison = DIFFERS;
            finding.detail = "its byte at offset " + std::to_string((long long)at) + " differs from the package's";
        }
    }
    time_t stamped = stamp_seconds(expected.date, expected.time);
    if (finding.comparison == SAME && status.st_mtime != stamped) {
        finding.comparison = STAMP_DIFFERS;
        finding.detail = "stamped " + local_time_text(status.st_mtime) + ", the package's " +
                         local_time_text(stamped);
    }
    close(file);
    return finding;
}

Finding path_compare(int installer, const Expected &expected)
{
    Finding finding = {&expected, SAME, ""};
    PathFacts facts;
    if (path_get_facts(expected.path.c_str(), &facts) != 0) {
        bool foreign = errno == ELOOP;
        finding.comparison = foreign ? WRONG_TYPE : UNREADABLE;
        finding.detail = foreign ? "a link on the way belongs to another user"
                                 : std::string("cannot be looked at: ") + strerror(errno);
        return finding;
    }
    switch (expected.kind) {
    case EXPECT_DIRECTORY:
        if (!facts.exists)
            finding.comparison = MISSING;
        else if (!facts.is_directory) {
            finding.comparison = WRONG_TYPE;
            finding.detail = "no directory stands there";
        }
        return finding;
    case EXPECT_ABSENT:
        if (facts.exists && file_check_delete(&facts) == EACCES) {
            finding.comparison = KEPT_READ_ONLY;
            finding.detail = "the package deletes it; the installer keeps a read-only file";
        } else if (facts.exists) {
            finding.comparison = PRESENT;
            finding.detail = "the package deletes it";
        }
        return finding;
    default:
        if (!facts.exists) {
            finding.comparison = MISSING;
            return finding;
        }
        finding = file_compare(installer, expected, facts);
        // The keep section is the operator's setup: updates leave it alone.
        if (expected.keep && (finding.comparison == DIFFERS || finding.comparison == STAMP_DIFFERS))
            finding.comparison = CHANGED_BY_OPERATOR;
        return finding;
    }
}

void report_print(const std::string &path, const std::string &directory, const std::vector<Finding> &findings,
                  const int64_t counts[COMPARISON_COUNT], bool unfinished, int64_t commands, bool fails)
{
    printf("%s compared with %s: %zu paths that the package lays down or deletes\n", directory.c_str(),
           path.c_str(), findings.size());
    for (const Finding &finding : findings) {
        if (finding.comparison == SAME)
            continue;
        std::string shown = escaped_text(display_name(finding.expected->path.c_str()));
        printf("  %-24s %s (%s%s)%s%s\n", COMPARISON_WORDS[finding.comparison], shown.c_str(),
               finding.expected->keep ? "keep section, " : "", KIND_NAMES[finding.expected->kind],
               finding.detail.empty() ? "" : ": ", finding.detail.c_str());
    }
    if (unfinished)
        printf("  the marker %s is there: an installation did not finish; run the installer again\n",
               PROGRESS_MARKER);
    if (commands > 0)
        printf("  the package runs %lld command(s), whose effects are not compared\n", (long long)commands);
    const char *separator = "";
    for (int i = 0; i < COMPARISON_COUNT; i++) {
        if (counts[i] == 0)
            continue;
        printf("%s%lld %s", separator, (long long)counts[i], COMPARISON_WORDS[i]);
        separator = ", ";
    }
    printf("; %s\n",
           fails ? "the directory differs from what the installer lays down"
                 : "the directory holds what the installer lays down");
}

void json_print(const std::string &path, const std::string &directory, const std::vector<Finding> &findings,
                const int64_t counts[COMPARISON_COUNT], bool unfinished, int64_t commands, bool fails)
{
    nlohmann::ordered_json out;
    out["installer"] = path;
    out["directory"] = directory;
    out["matches"] = !fails;
    out["unfinished"] = unfinished;
    out["commands"] = commands;
    nlohmann::ordered_json tally = nlohmann::ordered_json::object();
    for (int i = 0; i < COMPARISON_COUNT; i++)
        tally[COMPARISON_NAMES[i]] = counts[i];
    out["counts"] = tally;
    out["paths"] = nlohmann::ordered_json::array();
    for (const Finding &finding : findings) {
        nlohmann::ordered_json item;
        item["path"] = display_name(finding.expected->path.c_str());
        item["kind"] = KIND_NAMES[finding.expected->kind];
        item["section"] = finding.expected->keep ? "keep" : "replace";
        item["state"] = COMPARISON_NAMES[finding.comparison];
        item["detail"] = finding.detail;
        out["paths"].push_back(item);
    }
    // A path of the command line need not be UTF-8: its bytes that are
    // not are shown as U+FFFD, so that the output stays JSON.
    printf("%s\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

}  // namespace

int verify_tree(const std::string &path, const std::string &directory, bool json)
{
    // Opened before the directory changes, so that a relative path still
    // names the installer.
    int installer = installer_open(path);
    if (installer < 0)
        return TOOL_FAILED;
    std::unique_ptr<PackageReader> reader(new PackageReader);
    PackageListing listing;
    if (read_open_package(installer, reader.get(), &listing, true) != 0) {
        fprintf(stderr, "vemopkg: %s\n", describe_damage(path, listing.layout).c_str());
        file_close(installer);
        return TOOL_FAILED;
    }
    // The paths count from the directory, as the run's do.
    if (chdir(directory.c_str()) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot enter the directory: %s\n", directory.c_str(), strerror(errno));
        file_close(installer);
        return TOOL_FAILED;
    }
    int64_t commands;
    std::vector<Expected> expected = expected_paths(listing, &commands);
    std::vector<Finding> findings;
    int64_t counts[COMPARISON_COUNT] = {};
    bool fails = false;
    for (const Expected &item : expected) {
        findings.push_back(path_compare(installer, item));
        counts[findings.back().comparison]++;
        fails = fails || comparison_fails(findings.back().comparison);
    }
    file_close(installer);
    PathFacts marker;
    bool unfinished = path_get_facts(PROGRESS_MARKER, &marker) == 0 && marker.exists;
    fails = fails || unfinished;
    if (json)
        json_print(path, directory, findings, counts, unfinished, commands, fails);
    else
        report_print(path, directory, findings, counts, unfinished, commands, fails);
    return fails ? TOOL_FAILED : TOOL_OK;
}
