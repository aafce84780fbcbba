// The package tool run as a process: manifests built into installers, the
// installers run in fresh directories, and list, check and plan held against
// what the runs did.
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace {

using nlohmann::json;

// Runs the tool to its end and hands back its status, output and error text for the tests to
// judge. The caller's environment entries go in behind the empty SOURCE_DATE_EPOCH, and the stamp
// test near the end of the build tests counts on that order: its own value has to win over the
// empty one. The working directory is left alone, so callers pass absolute paths.
ProcessResult vemopkg(const std::vector<std::string> &arguments, std::vector<std::string> environment = {})
{
    ProcessOptions options;
    // Stamps follow the sources unless a test asks for the clamp.
    options.environment = {"SOURCE_DATE_EPOCH="};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return run_process(VEMOPKG_PATH, arguments, options);
}

// Runs the installer from inside directory, as a user would.
ProcessResult install(const std::string &installer, const std::string &directory)
{
    // The installer is copied into the target and started there as "setup". The tree comparisons
    // that follow a run do not name "setup" among the paths left out, so the copy must no longer
    // show up in list_tree once a successful run is over. The execute bit has to be set by hand,
    // since a file written from bytes cannot be started without it.
    std::string copy = directory + "/setup";
    write_file(copy, read_file(installer));
    chmod(copy.c_str(), 0755);
    ProcessOptions options;
    options.directory = directory;
    return run_process(copy, {}, options);
}

// Gives the parsed output of list --json. A failing status is only recorded and does not stop the
// helper, so the parse still runs, and json::parse throws on output that is no JSON. A test that
// calls this on a bad installer therefore ends by that exception, with the status and error text
// already reported.
json list_json(const std::string &installer)
{
    ProcessResult listed = vemopkg({"list", installer, "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return json::parse(listed.out);
}

// One line of a plan: the record's number, kind, action and path.
struct PlanRow {
    // Counted from 1, as in the JSON listing; the round trip holds the two against each other.
    int number;
    // Kind and path arrive without the blanks that pad their columns. The path is empty for
    // records that name nothing, such as the keep and replace modes and a record of an unknown
    // kind.
    std::string kind, action, path;
};

// Strips blanks from both ends, and blanks alone: a tab stays. With two blanks on each side of
// PKG_DIR, start is 2 and end is 8, so 7 characters are taken. A text of nothing but blanks has no
// start, and gives an empty string instead of a substr from npos, which would throw.
std::string trimmed(const std::string &text)
{
    size_t start = text.find_first_not_of(' '), end = text.find_last_not_of(' ');
    return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

// Parses the printed plan back into rows, so that tests can compare what was foretold with what a
// run did. A failed plan is reported but the parse goes on, which gives no rows if nothing was
// printed; callers that index the result check its size first. The heading is filled only when a
// pointer is passed and at least one full line came out.
std::vector<PlanRow> plan(const std::string &installer, const std::string &directory,
                          std::string *heading = nullptr)
{
    ProcessResult planned = vemopkg({"plan", installer, directory});
    EXPECT_EQ(planned.status, 0) << planned.err;
    std::vector<PlanRow> rows;
    size_t start = 0;
    // Takes one line at a time, each ended by a newline; a last line without its newline would be
    // passed over. After the first round start is at least 1, so the test for 0 below picks out
    // the heading alone.
    for (size_t end; (end = planned.out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = planned.out.substr(start, end - start);
        if (start == 0 && heading)
            *heading = line;
        // Rows are number, kind, action and path, the columns two blanks
        // apart, the path left out when empty; the heading and the totals
        // start in the first column.
        if (line.size() < 21 || line[0] != ' ')
            continue;
        // The columns are fixed: number in 0 to 5, kind in 8 to 18, action from 21, with two
        // blanks between them. std::stoi skips the blanks before the number but throws when no
        // digit follows, so an indented line of 21 or more characters that is no row would end the
        // test. A change of the tool's column widths must be made here too.
        std::string rest = line.substr(21);
        // Actions hold single blanks, as in "write new file", so the first pair of blanks marks
        // their end. For "delete file  OLD.TXT" the gap is at 11: the action is the first 11
        // characters, and the path is the rest with its blanks trimmed. Without a gap the whole
        // rest is the action and the path stays empty.
        size_t gap = rest.find("  ");
        rows.push_back({std::stoi(line.substr(0, 6)), trimmed(line.substr(8, 11)), rest.substr(0, gap),
                        gap == std::string::npos ? "" : trimmed(rest.substr(gap))});
    }
    return rows;
}

std::map<std::string, int> count_actions(const std::vector<PlanRow> &rows)
{
    // Actions that do not occur get no entry here. The tests read the result with operator[],
    // which gives 0 for those, so a missing action fails an expectation as a plain wrong count.
    std::map<std::string, int> counts;
    for (const PlanRow &row : rows)
        counts[row.action]++;
    return counts;
}

// A DOS path of a plan, as the POSIX path below root.
std::string host_path(const std::string &root, std::string dos)
{
    // The result is used as a string as well as a path: the round trip finds a later delete of the
    // same file by comparing two of these, so both must come out in one spelling. DATA\MSGS
    // becomes DATA/MSGS below root.
    std::replace(dos.begin(), dos.end(), '\\', '/');
    // Takes off one leading "./" so that .\A.TXT and A.TXT give the same string. A lone "." does
    // not match and gives root followed by "/.", which stat still resolves to the root directory.
    if (dos.compare(0, 2, "./") == 0)
        dos = dos.substr(2);
    return root + "/" + dos;
}

void set_modification(const std::string &path, long long seconds)
{
    // Sets access and modification time alike, in whole seconds. The ASSERT below leaves this
    // function only, not the test that called it; a caller that must stop on failure has
    // set_modified, whose result it can assert itself.
    struct timeval times[2] = {{(time_t)seconds, 0}, {(time_t)seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// A source file of a product tree, with the stamp it carries.
struct SourceFile {
    std::string path;  // below the product directory
    std::string content;
    // The packed date and time words of a FAT directory entry. 0x1C28 splits into year 14 after
    // 1980, month 1 and day 8; 0x1440 into hour 2, minute 34 and 0 for the seconds, which are
    // stored halved. Together they are 1994-01-08T02:34:00, the stamp that most entries here
    // share. Odd seconds have no such form.
    unsigned date, time;
};

// Writes the files below root with their stamps as modification times.
void write_sources(const std::string &root, const std::vector<SourceFile> &files)
{
    // The result is ignored, since root is often a scratch directory that stands already. A real
    // failure shows up when the files below it cannot be written or stamped.
    mkdir(root.c_str(), 0777);
    for (const SourceFile &file : files) {
        std::string path = root + "/" + file.path;
        // Makes the parents from the top down, starting behind root. For
        // product/DATA/MSGS/AREA.TXT the slashes found give product, product/DATA and
        // product/DATA/MSGS in turn, so each mkdir finds its parent in place. Directories made for
        // an earlier file just fail again with no effect.
        for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0777);
        write_file(path, file.content);
        // The stamp must come after the write, because writing moves the modification time to now.
        // Directories get no stamp of their own, and expect_same_tree compares none for them.
        set_modification(path, dos_stamp_seconds(file.date, file.time));
    }
}

// Every path below installed is one below expected, with the same bytes and
// the same modification time (or the given one), and the other way round;
// the paths left out are not compared, nor directories when asked.
void expect_same_tree(const std::string &expected, const std::string &installed,
                      const std::vector<std::string> &left_out = {}, long long stamp = -1,
                      bool directories = true)
{
    // list_tree gives paths relative to its root, with a '/' at the end of a directory, and the
    // steps below rest on that mark.
    std::vector<std::string> want = list_tree(expected), have = list_tree(installed);
    if (!directories)
        for (std::vector<std::string> *paths : {&want, &have})
            paths->erase(std::remove_if(paths->begin(), paths->end(),
                                        [](const std::string &path) { return path.back() == '/'; }),
                         paths->end());
    // A path is left out by its exact spelling as list_tree gives it, so a directory needs its
    // closing '/', as in "SUB/BACK/". Leaving out a directory does not leave out what is below it.
    // A name that is on neither side does nothing, so a misspelt entry goes unnoticed here and
    // shows up as a difference below.
    for (const std::string &path : left_out) {
        want.erase(std::remove(want.begin(), want.end(), path), want.end());
        have.erase(std::remove(have.begin(), have.end(), path), have.end());
    }
    // Compares the two lists element by element and returns from this helper on a difference, so
    // the loop can walk one list and read both trees without meeting an absent file. The calling
    // test goes on after such a failure.
    ASSERT_EQ(have, want);
    for (const std::string &path : want) {
        if (path.back() == '/')
            continue;
        EXPECT_EQ(read_file(installed + "/" + path), read_file(expected + "/" + path)) << path;
        // A stamp of 0 or more stands for the time of every file in the tree; the default of -1
        // means that each file is held against its own counterpart. The sample tests pass the
        // package's stamp, because the times of the source files on disk prove nothing there.
        EXPECT_EQ(modification_seconds(installed + "/" + path),
                  stamp >= 0 ? stamp : modification_seconds(expected + "/" + path))
            << path;
    }
}

}  // namespace

// One product for the build and install test. Everything in sources is written before the build,
// but only what is below product/ makes up the expected result, so a file that the package lays
// down and then deletes again has to live in extra/. The manifest's source paths are taken from
// the manifest's own directory, not from where the tool runs.
struct RoundTrip {
    const char *title;
    std::vector<SourceFile> sources;  // below product/; extra/ holds files that are not installed
    const char *manifest;             // in the scratch directory, so sources start with product/
};

// The second case spells one stamp as 2001-02-03T04:05:06, which is 0x2A43:0x20A3, the pair that
// its source carries: year 21, month 2, day 3, then hour 4, minute 5 and 3 double seconds. It also
// mixes in a comment, an empty line, a CR LF line end, a tab and extra blanks, which the manifest
// parser has to take. Each section names a directory before its first file, as a file straight
// after replace is refused.
std::vector<RoundTrip> round_trips()
{
    // In the third case ABCDEFG\HIJKL is 7 + 1 + 5 = 13 characters, the longest path a record
    // holds. BUFFER.DAT is 25148 bytes, twice 12574, and NEAR.DAT is one byte more than 12574, so
    // the copy ends once on a whole buffer and once just past one. CALLERS.LOG has no source in
    // the manifest: the empty file in sources is there for the comparison, stamped 0x1C29:0x0001,
    // which is 1994-01-09T00:00:02.
    return {
        {"the smallest product that allows updates",
         {{"product/CONFIG.DAT", pattern_bytes(8192, 1), 0x1C28, 0x1440}},
         "dir .\n"
         "file CONFIG.DAT product/CONFIG.DAT\n"},
        {"keep and replace sections over a two-level tree, stamps in both spellings",
         {{"product/DATA/MSGS/AREA.TXT", "area one\r\n", 0x2A43, 0x20A3},
          {"product/DATA/USER.TXT", "operator's text\r\n", 0x2A21, 0x8C60},
          {"product/CONFIG.DAT", pattern_bytes(300, 2), 0x1C28, 0x1440},
          {"product/VEMO.EXE", pattern_bytes(40000, 3), 0x1C28, 0x1440},
          {"product/LANG/ENGLISH.LNG", "english\r\n", 0x3021, 0x0000}},
         "# the operator's setup\n"
         "keep\n"
         "dir DATA\n"
         "dir DATA\\MSGS\n"
         "file AREA.TXT product/DATA/MSGS/AREA.TXT 2001-02-03T04:05:06\n"
         "dir DATA\n"
         "file USER.TXT product/DATA/USER.TXT 0x2A21:0x8C60\n"
         "dir .\n"
         "file CONFIG.DAT product/CONFIG.DAT\n"
         "\n"
         "replace\r\n"
         "dir .\n"
         "  file   VEMO.EXE\tproduct/VEMO.EXE  \n"
         "dir LANG\n"
         "file ENGLISH.LNG product/LANG/ENGLISH.LNG\n"},
        {"empty and copy-buffer-sized contents, a 13-character path, an empty file, a delete, a command",
         {{"product/ABCDEFG/HIJKL/EMPTY.DAT", "", 0x1C28, 0x1440},
          {"product/ABCDEFG/HIJKL/BUFFER.DAT", pattern_bytes(2 * 12574, 4), 0x1C28, 0x1440},
          {"product/ABCDEFG/HIJKL/NEAR.DAT", pattern_bytes(12575, 5), 0x1C28, 0x1440},
          {"product/ABCDEFG/HIJKL/CALLERS.LOG", "", 0x1C29, 0x0001},
          {"product/CONFIG.DAT", "c", 0x1C28, 0x1440},
          {"extra/OLD.TXT", "stale", 0x1C28, 0x1440}},
         "dir ABCDEFG\n"
         "dir ABCDEFG\\HIJKL\n"
         "file EMPTY.DAT product/ABCDEFG/HIJKL/EMPTY.DAT\n"
         "file BUFFER.DAT product/ABCDEFG/HIJKL/BUFFER.DAT\n"
         "file NEAR.DAT product/ABCDEFG/HIJKL/NEAR.DAT\n"
         "touch CALLERS.LOG 1994-01-09T00:00:02\n"
         "dir .\n"
         "file CONFIG.DAT product/CONFIG.DAT\n"
         "file OLD.TXT extra/OLD.TXT\n"
         "delete OLD.TXT\n"
         "exec true\n"},
    };
}

// Takes each product through build, list, plan and a real run, then checks the installed tree
// against the sources and each planned action against what is on disk. The plan has to be taken
// before the run, while the target is still empty; afterwards the same installer would be planned
// as an update.
TEST(VemopkgRoundTrip, InstallsTheSourcesByteForByteAndStampForStamp)
{
    for (const RoundTrip &c : round_trips()) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch, target;
        write_sources(scratch.path, c.sources);
        write_file(scratch.path + "/product.manifest", c.manifest);
        std::string installer = scratch.path + "/setup";
        ProcessResult built = vemopkg({"build", scratch.path + "/product.manifest", "-o", installer});
        ASSERT_EQ(built.status, 0) << built.err;
        // No warning is expected either: all three products lay down CONFIG.DAT in ".", so the
        // warning about later updates has no cause.
        EXPECT_EQ(built.err, "");

        json listed = list_json(installer);
        std::vector<PlanRow> rows = plan(installer, target.path);
        EXPECT_EQ(list_tree(target.path), std::vector<std::string>{}) << "plan changes nothing";
        // The loop below uses one index for the plan's rows and the listed records, so a
        // difference in length has to stop the test here.
        ASSERT_EQ(rows.size(), listed["records"].size());

        ProcessResult run = install(installer, target.path);
        ASSERT_EQ(run.status, 0) << run.err;
        expect_same_tree(scratch.path + "/product", target.path);

        // What plan said of each record is what the run did.
        for (size_t i = 0; i < rows.size(); i++) {
            const PlanRow &row = rows[i];
            const json &record = listed["records"][i];
            SCOPED_TRACE(row.path);
            EXPECT_EQ(row.number, record["number"].get<int>());
            EXPECT_EQ(row.kind, record["kind"].get<std::string>());
            std::string path = host_path(target.path, row.path);
            // A file that a later record deletes must be gone after the run although its own row
            // says it was written. OLD.TXT in the third case is written by record 9 and deleted by
            // record 10. The paths are compared in their POSIX form, so two spellings that
            // host_path brings together count as one file.
            bool deleted_later = std::any_of(rows.begin() + (long)i, rows.end(), [&](const PlanRow &later) {
                return later.action == "delete file" && host_path(target.path, later.path) == path;
            });
            // Both actions promise the same outcome, a directory at the path, whichever record
            // made it. For "." this is the target itself.
            if (row.action == "make directory" || row.action == "directory exists") {
                struct stat status;
                EXPECT_TRUE(stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
            } else if (row.action == "write new file" || row.action == "make empty file") {
                // Has to stop the test on a mismatch, since the size check below reads the file.
                // The size comes from the record, so it covers files with content and those made
                // empty, whose size is 0.
                ASSERT_EQ(path_exists(path), !deleted_later);
                if (!deleted_later) {
                    EXPECT_EQ(read_file(path).size(), record["size"].get<size_t>());
                }
            } else if (row.action == "delete file") {
                EXPECT_FALSE(path_exists(path));
            } else {
                // What is left over must be a mode record or a command. Actions such as "keep
                // file" or "skip directory" need something in place from before, and in an empty
                // directory they would mean that the plan misjudged the target.
                EXPECT_TRUE(row.action == "keep mode" || row.action == "replace mode" || row.action == "run command")
                    << "a fresh directory gets no " << row.action;
            }
        }
    }
}

// The sample product, as its table lays it out: sections, directory tree,
// counts and sizes.
TEST(SampleProduct, HasTheStructureOfTheShippedPackage)
{
    // Record numbers below follow one layout: 1 keep, 2 to 20 directories, 21 to 44 files, 45 ".",
    // 46 to 62 files, 63 a directory with files 64 and 65, 66 a directory with file 67, 68
    // replace, 69 "." with files 70 to 84, and 85 a directory with files 86 to 89. That is 24
    // directories, 63 files and 2 modes, 89 in all.
    json listed = list_json(VEMO_SAMPLE_INSTALL_PATH);
    const json &records = listed["records"];
    // The lambdas below index up to record 89 without a check of their own, so a different count
    // has to end the test here.
    ASSERT_EQ(records.size(), 89u);
    // The integrity block stands between the stub and the first record.
    int64_t stub = (int64_t)read_stub().size();
    const json &block = listed["integrity_block"];
    ASSERT_TRUE(block.is_object()) << listed.dump();
    EXPECT_EQ(block["offset"].get<int64_t>(), stub);
    EXPECT_EQ(listed["first_record"].get<int64_t>(), stub + block["length"].get<int64_t>());
    // 89 records of 26 bytes each make 2314. The contents are counted apart from them.
    EXPECT_EQ(listed["record_bytes"].get<int64_t>(), 2314);
    EXPECT_EQ(listed["content_bytes"].get<int64_t>(), 2035670);

    // Records are numbered from 1 and the JSON array from 0, hence the number - 1 in each of these
    // lookups.
    auto kind = [&](int number) { return records[number - 1]["kind"].get<std::string>(); };
    auto name = [&](int number) { return records[number - 1]["name"].get<std::string>(); };
    auto size = [&](int number) { return records[number - 1]["size"].get<int64_t>(); };
    // Adds up the sizes of the records from first to last, both included, and on the way holds
    // each one to be a file with the package's one stamp. The calls near the end of the test cover
    // all 63 files between them, and their sums of 66904, 35091, 23216, 20903, 1836181 and 53375
    // come to the 2035670 content bytes checked above.
    auto files = [&](int first, int last) {
        int64_t bytes = 0;
        for (int number = first; number <= last; number++) {
            EXPECT_EQ(kind(number), "PKG_FILE") << "record " << number;
            EXPECT_EQ(records[number - 1]["date"], 0x1C28) << "record " << number;
            EXPECT_EQ(records[number - 1]["time"], 0x1440) << "record " << number;
            bytes += size(number);
        }
        return bytes;
    };
    EXPECT_EQ(kind(1), "PKG_KEEP");
    EXPECT_EQ(kind(68), "PKG_REPLACE");
    for (int number : {45, 63, 66, 69, 85})
        EXPECT_EQ(kind(number), "PKG_DIR") << "record " << number;
    EXPECT_EQ(name(45), ".");
    EXPECT_EQ(name(69), ".");
    EXPECT_EQ(name(85), name(66)) << "the language directory is named again";

    // Records 2 to 20: 10 first-level directories and 9 second-level ones,
    // 4 below one and 5 below another, parents first, the last one holding
    // the display texts.
    std::map<std::string, int> children;
    // First-level names are gathered as they come, so the search for a parent below sees only
    // directories named earlier. That proves the order as well as the presence: a parent that came
    // after its child would not be found.
    std::vector<std::string> first_level;
    for (int number = 2; number <= 20; number++) {
        ASSERT_EQ(kind(number), "PKG_DIR") << "record " << number;
        std::string path = name(number);
        size_t slash = path.find('\\');
        if (slash == std::string::npos) {
            first_level.push_back(path);
            continue;
        }
        std::string parent = path.substr(0, slash);
        EXPECT_NE(std::find(first_level.begin(), first_level.end(), parent), first_level.end())
            << path << " comes before its parent";
        // No second separator may follow, so the tree stops at two levels.
        EXPECT_EQ(path.find('\\', slash + 1), std::string::npos) << path;
        children[parent]++;
    }
    EXPECT_EQ(first_level.size(), 10u);
    std::vector<int> child_counts;
    for (const auto &parent : children)
        child_counts.push_back(parent.second);
    // The map is ordered by the parents' names, which says nothing about the counts, so they are
    // sorted before the comparison. The two counts of 4 and 5 account for the 9 second-level
    // directories.
    std::sort(child_counts.begin(), child_counts.end());
    EXPECT_EQ(child_counts, (std::vector<int>{4, 5}));
    EXPECT_NE(name(20).find('\\'), std::string::npos) << "the last of the tree is a second-level directory";
    std::vector<std::string> directories;
    for (int number = 2; number <= 20; number++)
        directories.push_back(name(number));
    directories.push_back(name(63));
    directories.push_back(name(66));
    // Exactly one directory path uses the full 13 characters that a record allows, so the sample
    // itself covers that limit.
    EXPECT_EQ(std::count_if(directories.begin(), directories.end(),
                            [](const std::string &path) { return path.size() == 13; }),
              1);
    // The 19 directories of the tree and the two at records 63 and 66 are all different. Record 85
    // is left out of the list because it repeats record 66.
    EXPECT_EQ(std::set<std::string>(directories.begin(), directories.end()).size(), 21u);

    EXPECT_EQ(files(21, 44), 66904);
    EXPECT_EQ(files(46, 62), 35091);
    EXPECT_EQ(files(64, 65), 22960 + 256);
    EXPECT_EQ(files(67, 67), 20903);
    EXPECT_EQ(files(70, 84), 1836181);
    EXPECT_EQ(files(86, 89), 53375);
    std::vector<int64_t> language = {size(86), size(87), size(88), size(89)};
    // Sorted because the test does not fix in which order the four language files stand. The sizes
    // add up to the 53375 checked for records 86 to 89.
    std::sort(language.begin(), language.end());
    EXPECT_EQ(language, (std::vector<int64_t>{12913, 13210, 13475, 13777}));
    std::vector<int64_t> texts;
    for (int number = 21; number <= 44; number++)
        texts.push_back(size(number));
    EXPECT_EQ(*std::min_element(texts.begin(), texts.end()), 56);
    EXPECT_EQ(*std::max_element(texts.begin(), texts.end()), 59500);
    // No record has the number 0, so it stands for "not found". The search covers only the files
    // behind the "." of the keep section: a CONFIG.DAT elsewhere would not do, as the file has to
    // be in the target directory itself to mark an installation.
    int config = 0;
    for (int number = 46; number <= 62; number++)
        if (name(number) == "CONFIG.DAT") {
            config = number;
            EXPECT_EQ(size(number), 8192);
        }
    EXPECT_NE(config, 0) << "CONFIG.DAT is laid down in the keep section";
    int64_t largest = 0;
    for (int number = 70; number <= 84; number++)
        largest = std::max(largest, size(number));
    EXPECT_EQ(largest, 891136);

    ProcessResult checked = vemopkg({"check", VEMO_SAMPLE_INSTALL_PATH});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_TRUE(contains(checked.out, "intact, 89 records, 2035670 content bytes")) << checked.out;
}

// Installs the sample twice into one directory. The first run finds no CONFIG.DAT and carries out
// the whole package; the second finds it and works as an update, which skips the keep section and
// lays the replace section down again. Between the two, files of both sections are changed, so
// that skipping and replacing can be told apart on disk.
TEST(SampleProduct, FreshThenUpdateInstallation)
{
    ScratchDir target;
    std::string heading;
    std::map<std::string, int> fresh = count_actions(plan(VEMO_SAMPLE_INSTALL_PATH, target.path, &heading));
    EXPECT_TRUE(contains(heading, "Fresh installation")) << heading;
    // All 24 directory records are carried out: 21 made, "." twice and the
    // language directory again found in place.
    EXPECT_EQ(fresh["make directory"], 21);
    EXPECT_EQ(fresh["directory exists"], 3);
    EXPECT_EQ(fresh["write new file"], 63);

    ProcessResult first = install(VEMO_SAMPLE_INSTALL_PATH, target.path);
    ASSERT_EQ(first.status, 0) << first.err;
    // The sources hold only the directories that have files; the package
    // names all 21.
    long long shipped_stamp = dos_stamp_seconds(0x1C28, 0x1440);
    // The manifest stands among the sources but is not installed, so it is left out. Directories
    // are not compared here because empty ones are missing from the sources; the two sets below
    // take care of them.
    expect_same_tree(VEMO_SAMPLE_SOURCES, target.path, {"vemobbs.manifest"}, shipped_stamp, false);
    // Both sets hold full paths with a closing '/', as list_tree marks directories, so they can be
    // compared directly. "." is passed over because it is the target itself, and the language
    // directory, named by two records, falls together into one entry. That leaves the 21 that were
    // made.
    std::set<std::string> directories;
    json listed = list_json(VEMO_SAMPLE_INSTALL_PATH);
    for (const json &record : listed["records"])
        if (record["kind"] == "PKG_DIR" && record["name"] != ".")
            directories.insert(host_path(target.path, record["name"]) + "/");
    std::set<std::string> made;
    for (const std::string &path : list_tree(target.path))
        if (path.back() == '/')
            made.insert(target.path + "/" + path);
    EXPECT_EQ(made, directories);
    EXPECT_EQ(made.size(), 21u);

    // The operator edits the configuration and a screen and removes a tune;
    // a program file and a language file get damaged.
    std::string root = target.path;
    // CONFIG.DAT is edited but must stay in place, since its presence is what turns the second run
    // into an update. These changes hit the keep section in three files and the replace section in
    // two.
    write_file(root + "/CONFIG.DAT", "edited by the operator");
    write_file(root + "/DISPLAY/COLOR/WELCOME.ANS", "our own welcome\r\n");
    unlink((root + "/FANFARE.MEL").c_str());
    write_file(root + "/VEMO.EXE", "damaged");
    unlink((root + "/LANGUAGE/GERMAN.LNG").c_str());

    std::map<std::string, int> update = count_actions(plan(VEMO_SAMPLE_INSTALL_PATH, target.path, &heading));
    EXPECT_TRUE(contains(heading, "Update installation")) << heading;
    // The keep section holds 22 directory records, 19 of the tree and those at 45, 63 and 66, and
    // 24 + 17 + 2 + 1 = 44 files, all skipped. The replace section holds 2 directories, found in
    // place, and 19 files. One of these was removed above, so 18 are replaced and 1 is written
    // new.
    EXPECT_EQ(update["skip directory"], 22);
    EXPECT_EQ(update["skip file"], 44);
    EXPECT_EQ(update["directory exists"], 2);
    EXPECT_EQ(update["replace file"], 18);
    EXPECT_EQ(update["write new file"], 1) << "the missing language file";

    ProcessResult second = install(VEMO_SAMPLE_INSTALL_PATH, target.path);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(read_file(root + "/CONFIG.DAT"), "edited by the operator");
    EXPECT_EQ(read_file(root + "/DISPLAY/COLOR/WELCOME.ANS"), "our own welcome\r\n");
    EXPECT_FALSE(path_exists(root + "/FANFARE.MEL")) << "the keep section is skipped, not repaired";
    // Everything else, the 19 files of the replace section included, is as
    // the package lays it down.
    expect_same_tree(VEMO_SAMPLE_SOURCES, target.path,
                     {"vemobbs.manifest", "CONFIG.DAT", "DISPLAY/COLOR/WELCOME.ANS", "FANFARE.MEL"},
                     shipped_stamp, false);
}

// Each manifest breaks one rule, and the build must name the line that breaks it, as path, line
// and cause, and leave nothing behind. Comments and empty lines count as lines: in the case with
// an empty line after replace, the touch is reported at 4. The long names are one over the limit:
// ABCDEFGHIJ.TXT is 10 + 1 + 3 and ABCDEFG\HIJKLM is 7 + 1 + 6, both 14.
TEST(VemopkgBuild, RefusesEveryRuleBreakWithItsLineNumber)
{
    struct Case {
        const char *title;
        const char *manifest;  // beside a.txt, a source of one line
        const char *where;     // "LINE: " after the manifest's path
        const char *cause;
    } cases[] = {
        {"a name of 14 characters", "dir .\nfile ABCDEFGHIJ.TXT a.txt\n", "2", "longer than 13 characters"},
        {"a directory path of 14 characters", "dir ABCDEFG\ndir ABCDEFG\\HIJKLM\n", "2", "longer than 13"},
        {"an empty directory name", "keep\ndir\n", "2", "the directory name is empty"},
        {"a directory above the current one", "dir ..\\UP\n", "1", "leaves the current directory"},
        {"an absolute directory", "dir \\DOS\n", "1", "leaves the current directory"},
        {"a drive letter", "dir C:GAMES\n", "1", "leaves the current directory"},
        {"a file name with a \"..\" level", "dir .\nfile ..\\A.TXT a.txt\n", "2", "must be a single level"},
        {"a file name \"..\"", "dir .\nfile .. a.txt\n", "2", "leaves the current directory"},
        {"a delete above the current directory", "dir .\nfile CONFIG.DAT a.txt\ndelete ..\\A.TXT\n", "3",
         "leaves the current directory"},
        {"a file before any directory", "# setup\nkeep\nfile A.TXT a.txt\n", "3", "before any directory record"},
        {"an empty file before any directory", "touch A.LOG\n", "1", "before any directory record"},
        {"a file after replace with no directory between", "keep\ndir .\nfile CONFIG.DAT a.txt\nreplace\nfile B.TXT a.txt\n",
         "5", "follows a replace record"},
        {"an empty file after replace with no directory between", "dir .\nreplace\n\ntouch B.LOG\n", "4",
         "follows a replace record"},
        {"a directory whose parent was not named", "dir .\ndir DATA\\MSGS\n", "2", "parent was not named"},
        {"a third level below an unnamed second", "dir DATA\ndir DATA\\MSGS\\OLD\n", "2", "parent was not named"},
        {"a content of 4 GiB", "dir .\nfile HUGE.DAT huge.dat\n", "2", "less than 4 GiB"},
        {"a missing source", "dir .\nfile A.TXT missing.txt\n", "2", "missing.txt: No such file or directory"},
        {"an odd second", "dir .\nfile A.TXT a.txt 1994-01-08T02:34:01\n", "2", "odd second"},
        {"a stamp before 1980", "dir .\ntouch A.LOG 1979-12-31T23:59:58\n", "2", "1980 to 2107"},
        {"an unknown record", "dir .\ncopy A.TXT a.txt\n", "2", "unknown record \"copy\""},
        {"a file without its source", "dir .\nfile A.TXT\n", "2", "expected \"file NAME SOURCE [STAMP]\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        std::string manifest = scratch.path + "/product.manifest";
        write_file(manifest, c.manifest);
        write_file(scratch.path + "/a.txt", "a\r\n");
        // A sparse file: 4 GiB of length, no blocks.
        int huge = open((scratch.path + "/huge.dat").c_str(), O_WRONLY | O_CREAT, 0644);
        // 4294967296 bytes, one more than the largest size that fits in 32 bits. The cast has to
        // come before the shift, because an int of 32 bits cannot hold the result.
        ASSERT_EQ(ftruncate(huge, (off_t)1 << 32), 0);
        close(huge);
        // Taken once all sources are in place and just before the build, so that the comparison at
        // the end of the loop shows what the build alone left in the directory.
        std::vector<std::string> before = list_tree(scratch.path);

        ProcessResult built = vemopkg({"build", manifest, "-o", scratch.path + "/setup"});
        // 1 is the status for work that failed; a faulty command line gives 2, so this also shows
        // that the arguments themselves were taken.
        EXPECT_EQ(built.status, 1);
        EXPECT_TRUE(contains(built.err, manifest + ":" + c.where + ": ")) << built.err;
        EXPECT_TRUE(contains(built.err, c.cause)) << built.err;
        EXPECT_EQ(list_tree(scratch.path), before) << "no installer and no temporary file is left";
    }
}

// These manifests build, but with a remark on standard error. A CONFIG.DAT counts when it is laid
// down in ".", and an empty one made by touch will do. In the size case the contents come to
// 27889398 + 1 = 27889399 bytes, one more than the number that the warning names.
TEST(VemopkgBuild, WarnsWhereLaterRunsCannotUpdateOrADosStubCannotShowProgress)
{
    struct Case {
        const char *title;
        const char *manifest;
        const char *warning;  // empty: none
    } cases[] = {
        {"CONFIG.DAT in a subdirectory", "dir DATA\nfile CONFIG.DAT a.txt\n", "no CONFIG.DAT is laid down"},
        {"no CONFIG.DAT at all", "dir .\nfile A.TXT a.txt\n", "no CONFIG.DAT is laid down"},
        {"CONFIG.DAT as an empty file in \".\"", "dir .\ntouch CONFIG.DAT\n", ""},
        {"more than 27,889,398 bytes", "dir .\nfile CONFIG.DAT a.txt\nfile BIG.DAT big.dat\n",
         "more than the 27889398"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        write_file(scratch.path + "/product.manifest", c.manifest);
        write_file(scratch.path + "/a.txt", "a");
        // Written for every case, though only the last manifest uses it. Alone it would just meet
        // the number in the warning; the one byte of a.txt takes the total over it.
        write_file(scratch.path + "/big.dat", std::string(27889398, 'b'));
        ProcessResult built = vemopkg({"build", scratch.path + "/product.manifest", "-o", scratch.path + "/setup"});
        EXPECT_EQ(built.status, 0) << "a warning does not fail the build";
        EXPECT_TRUE(path_exists(scratch.path + "/setup"));
        // An empty warning stands for a build with nothing on standard error. The other cases look
        // for their own warning and leave room for further ones.
        if (*c.warning) {
            EXPECT_TRUE(contains(built.err, "warning: ") && contains(built.err, c.warning)) << built.err;
        } else {
            EXPECT_EQ(built.err, "");
        }
    }
}

// Builds the sample twice under two output names, so neither the time of the build nor the
// output's name may find its way into the bytes. The third comparison holds them against the
// sample installer that the other tests use, which therefore has to be rebuilt whenever the stub,
// the sources or the format change.
TEST(VemopkgBuild, TwoBuildsGiveTheSameBytes)
{
    ScratchDir scratch;
    std::string first = scratch.path + "/first", second = scratch.path + "/second";
    std::string manifest = std::string(VEMO_SAMPLE_SOURCES) + "/vemobbs.manifest";
    ASSERT_EQ(vemopkg({"build", manifest, "-o", first}).status, 0);
    ASSERT_EQ(vemopkg({"build", manifest, "-o", second}).status, 0);
    EXPECT_EQ(read_file(first), read_file(second));
    EXPECT_EQ(read_file(first), read_file(VEMO_SAMPLE_INSTALL_PATH));
    struct stat status;
    ASSERT_EQ(stat(first.c_str(), &status), 0);
    // The mask keeps the permission bits. The installer has to be executable as it comes out of
    // the build, since a user starts it directly.
    EXPECT_EQ(status.st_mode & 0777, 0755u);
}

TEST(VemopkgBuild, RefusesAStubWithBytesBehindItsImage)
{
    // An installer given as the stub: its package would stand where the
    // new block must.
    ScratchDir scratch;
    // The smallest manifest that is valid, so that the refusal can have no cause but the stub.
    write_file(scratch.path + "/product.manifest", "dir .\n");
    ProcessResult built = vemopkg(
        {"build", scratch.path + "/product.manifest", "-o", scratch.path + "/setup", "--stub", VEMO_SAMPLE_INSTALL_PATH});
    EXPECT_EQ(built.status, 1);
    EXPECT_TRUE(contains(built.err, "bytes follow the stub's executable image; is it an installer already?")) << built.err;
    EXPECT_FALSE(path_exists(scratch.path + "/setup"));
}

// Every file below root and its content, directories ending in '/'; links
// are read through.
std::map<std::string, std::string> tree_contents(const std::string &root)
{
    // Taken before and after a refused command, so that a changed byte, a new file and a lost one
    // all show up as a difference between two maps.
    std::map<std::string, std::string> contents;
    // A directory and an empty file both get an empty content; the '/' at the end of the key keeps
    // them apart.
    for (const std::string &path : list_tree(root))
        contents[path] = path.back() == '/' ? "" : read_file(root + "/" + path);
    return contents;
}

// Each "@" in text stands for the scratch directory.
std::string in_scratch(const std::string &text, const std::string &scratch)
{
    // Replaces every '@', so the texts of the tables may use the character for nothing else.
    // Working on a std::string keeps a NUL inside the text. The one-character string is there
    // because both arms of the conditional need the same type.
    std::string result;
    for (char c : text)
        result += c == '@' ? scratch : std::string(1, c);
    return result;
}

// Feeds the tool names and manifests with control bytes, names that a package cannot hold, and
// outputs that are the build's own inputs. Each must be refused with status 1, with an empty
// standard output and with the scratch directory as it was. An empty output matters for init: its
// manifest is usually sent to a file, and half of one could be built later.
TEST(VemopkgHostileInput, IsRefusedByNameWithNothingPrintedOrChanged)
{
    using namespace std::string_literals;
    // With its newlines and vertical tabs as manifest line ends and blanks,
    // this name once made init print "delete CONFIG.DAT" twice.
    const std::string smuggler = "X\vVEMO.EXE\ndelete\vCONFIG.DAT\n#";
    // In the expected messages a control byte stands as its escape and a real backslash is
    // doubled, so a name with a backslash and an n cannot be read as one with a newline. Columns
    // count from 1: in "file A" followed by a NUL, the five characters of "file " and the A come
    // first, so the NUL is at 7. In "exec echo a" followed by a carriage return it is at 12.
    struct Case {
        const char *title;
        std::vector<std::pair<std::string, std::string>> files;  // below the scratch directory; a path
                                                                  // ending in '/' is a directory
        std::vector<std::string> arguments;                        // "@" stands for the scratch directory
        // All of them must be there: init reports each path that it cannot take instead of
        // stopping at the first one.
        std::vector<std::string> errors;                           // each in standard error, "@" likewise
        // Used for an output that reaches a source through a link. The two paths differ as text,
        // so the build has to compare the files that they lead to.
        const char *link_to = nullptr;  // when set, "@/setup" is a link to this file of the scratch directory
    } cases[] = {
        {"init: a file name that would add delete lines",
         {{"tree/CONFIG.DAT", "c"}, {"tree/" + smuggler, "x"}},
         {"init", "@/tree"},
         {"@/tree/X\\vVEMO.EXE\\ndelete\\vCONFIG.DAT\\n#: a manifest cannot name a path with a control character"}},
        {"init: a directory name with a carriage return",
         {{"tree/CONFIG.DAT", "c"}, {"tree/OLD\rDIR/", ""}},
         {"init", "@/tree"},
         {"@/tree/OLD\\rDIR: a manifest cannot name a path with a control character"}},
        {"init: an escape and a delete byte in a file below a subdirectory",
         {{"tree/SUB/\x1b[2JA\x7f.TXT", "x"}},
         {"init", "@/tree"},
         {"@/tree/SUB/\\x1b[2JA\\x7f.TXT: a manifest cannot name a path with a control character"}},
        {"init: a tab beside a real backslash, shown apart",
         {{"tree/A\\n\tB.TXT", "x"}},
         {"init", "@/tree"},
         {"@/tree/A\\\\n\\tB.TXT: a manifest cannot name a path with a control character"}},
        {"init: a blank, reported for every path, and still no part of a manifest",
         {{"tree/CONFIG.DAT", "c"}, {"tree/READ ME.TXT", "x"}, {"tree/MY DATA/", ""}},
         {"init", "@/tree"},
         {"@/tree/READ ME.TXT: a manifest cannot name a path with a blank",
          "@/tree/MY DATA: a manifest cannot name a path with a blank"}},
        {"init: names that a package cannot store, every one named",
         {{"tree/CONFIG.DAT", "c"},
          {"tree/FOURTEEN.CHARS", "x"},
          {"tree/.vemo-part-A", "x"},
          {"tree/B\\C.TXT", "x"},
          {"tree/ABCDE/FGHIJKLM/A.DAT", "x"}},
         {"init", "@/tree"},
         {"@/tree/FOURTEEN.CHARS: a package cannot store it: \"FOURTEEN.CHARS\": the name is longer than 13 characters",
          "@/tree/.vemo-part-A: a package cannot store it: \".vemo-part-A\": file names beginning with",
          "@/tree/B\\\\C.TXT: a package cannot store it: a \\ in a name is a DOS separator",
          "@/tree/ABCDE/FGHIJKLM: a package cannot store it: \"ABCDE\\FGHIJKLM\": the name is longer than 13 "
          "characters (a directory's record holds its whole path)"}},
        {"build: the name of the directory in which the installer builds new ones, in any case",
         {{"product.manifest", "dir .\nfile CONFIG.DAT a.txt\ndir .VEMO-STAGING\n"}, {"a.txt", "a"}},
         {"build", "@/product.manifest", "-o", "@/setup"},
         {"@/product.manifest:3:", "\".vemo-staging\" at any level of a path, are kept for the installer's own"}},
        {"build: a NUL inside a file name",
         {{"product.manifest", "dir .\nfile A\0B.TXT a.txt\n"s}, {"a.txt", "a"}},
         {"build", "@/product.manifest", "-o", "@/setup"},
         {"@/product.manifest:2: the control byte \\x00 at column 7: a manifest line holds no control bytes but tabs"}},
        {"build: a vertical tab between words, as init once wrote it",
         {{"product.manifest", "dir .\nfile CONFIG.DAT a.txt\ndelete\vCONFIG.DAT\n"}, {"a.txt", "a"}},
         {"build", "@/product.manifest", "-o", "@/setup"},
         {"@/product.manifest:3: the control byte \\v at column 7"}},
        {"build: a carriage return inside a command, before a CR LF line end",
         {{"product.manifest", "dir .\r\nexec echo a\rb\r\n"}},
         {"build", "@/product.manifest", "-o", "@/setup"},
         {"@/product.manifest:2: the control byte \\r at column 12"}},
        {"build: a delete byte in a name",
         {{"product.manifest", "dir .\nfile A\x7f.TXT a.txt\n"}, {"a.txt", "a"}},
         {"build", "@/product.manifest", "-o", "@/setup"},
         {"@/product.manifest:2: the control byte \\x7f at column 7"}},
        {"build: the output is a source",
         {{"product.manifest", "dir .\nfile CONFIG.DAT a.txt\nfile B.TXT b.txt\n"}, {"a.txt", "a"}, {"b.txt", "b"}},
         {"build", "@/product.manifest", "-o", "@/b.txt"},
         {"@/product.manifest:3: the source @/b.txt is the output @/b.txt; building would replace it"}},
        {"build: the output is a link to a source",
         {{"product.manifest", "dir .\nfile CONFIG.DAT a.txt\n"}, {"a.txt", "a"}},
         {"build", "@/product.manifest", "-o", "@/setup"},
         {"@/product.manifest:2: the source @/a.txt is the output @/setup"},
         "a.txt"},
        {"build: the output is the manifest",
         {{"product.manifest", "dir .\nfile CONFIG.DAT a.txt\n"}, {"a.txt", "a"}},
         {"build", "@/product.manifest", "-o", "@/product.manifest"},
         {"@/product.manifest: the output is the manifest @/product.manifest; building would replace it"}},
        {"build: the output is the stub",
         {{"product.manifest", "dir .\nfile CONFIG.DAT a.txt\n"}, {"a.txt", "a"}, {"stub", read_stub()}},
         {"build", "@/product.manifest", "-o", "@/stub", "--stub", "@/stub"},
         {"@/stub: the output is the stub @/stub; building would replace it"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        for (const auto &file : c.files) {
            std::string path = scratch.path + "/" + file.first;
            // Makes each directory on the way, starting behind the scratch directory. A path that
            // ends in '/' is finished by this loop, as its last slash closes the whole name, and
            // no file is written for it: "tree/MY DATA/" gives tree and then tree/MY DATA.
            for (size_t slash = path.find('/', scratch.path.size() + 1); slash != std::string::npos;
                 slash = path.find('/', slash + 1))
                mkdir(path.substr(0, slash).c_str(), 0777);
            if (path.back() != '/')
                write_file(path, file.second);
        }
        // The link is made after the files, and before the contents are taken, so the snapshot
        // holds the link too and reads the source through it. A build that replaced either one
        // would change the map.
        if (c.link_to) {
            ASSERT_EQ(symlink((scratch.path + "/" + c.link_to).c_str(), (scratch.path + "/setup").c_str()), 0);
        }
        std::map<std::string, std::string> before = tree_contents(scratch.path);
        std::vector<std::string> arguments;
        for (const std::string &argument : c.arguments)
            arguments.push_back(in_scratch(argument, scratch.path));

        ProcessResult result = vemopkg(arguments);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "") << "no manifest or summary is printed";
        for (const std::string &error : c.errors)
            EXPECT_TRUE(contains(result.err, in_scratch(error, scratch.path)))
                << in_scratch(error, scratch.path) << "\nin:\n" << result.err;
        // Searches for the control bytes that the names carry, save the newline, which ends the
        // messages' own lines and so cannot be told apart here. The escaped forms in the expected
        // errors cover that one.
        EXPECT_EQ(result.err.find_first_of("\t\r\v\f\x1b\x7f"s), std::string::npos)
            << "a control byte of a name reached the terminal:\n" << result.err;
        EXPECT_EQ(tree_contents(scratch.path), before) << "every file as it was, and no temporary left";
    }
}

// Whether a temporary of the output "setup" stands in directory.
bool has_setup_temporary(const std::string &directory)
{
    bool found = false;
    // A directory that cannot be opened counts as holding no temporary. The tests read this from a
    // scratch directory that they have just made.
    if (DIR *listing = opendir(directory.c_str())) {
        while (dirent *item = readdir(listing))
            found |= strlen(item->d_name) == 12 && strncmp(item->d_name, "setup.", 6) == 0;
        closedir(listing);
    }
    return found;
}

// An output that is no regular file is refused before anything is written:
// the installer renamed into place would take the place of a FIFO, a
// device (/dev/null, as root) or what a link leads to.
TEST(VemopkgBuild, AnOutputThatIsNoRegularFileIsRefusedAndKept)
{
    // The build has to find out what stands at the output without opening it for writing: opening
    // a FIFO that way waits for a reader, and none comes here, so the test would hang.
    struct Case {
        const char *title;
        mode_t type;      // what stands at the output's name, or at the link's end
        bool through_link;
    } cases[] = {{"a FIFO", S_IFIFO, false}, {"a link to a FIFO", S_IFIFO, true}, {"a directory", S_IFDIR, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        write_file(scratch.path + "/product.manifest", "dir .\nfile CONFIG.DAT a.txt\n");
        write_file(scratch.path + "/a.txt", "a");
        // With a link the object gets a name of its own and "setup" points to it; without one the
        // object is "setup" itself. The checks below then look at both names.
        std::string target = scratch.path + (c.through_link ? "/pipe" : "/setup");
        ASSERT_EQ(c.type == S_IFDIR ? mkdir(target.c_str(), 0755) : mkfifo(target.c_str(), 0644), 0);
        if (c.through_link) {
            ASSERT_EQ(symlink(target.c_str(), (scratch.path + "/setup").c_str()), 0);
        }

        ProcessResult result = vemopkg({"build", scratch.path + "/product.manifest", "-o", scratch.path + "/setup"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, scratch.path + "/setup: the output is no regular file")) << result.err;
        struct stat status;
        // lstat looks at the name itself. With stat, a link put in place of the object could pass
        // for what it leads to.
        ASSERT_EQ(lstat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & S_IFMT, c.type) << "what stood there stands there still";
        if (c.through_link) {
            ASSERT_EQ(lstat((scratch.path + "/setup").c_str(), &status), 0);
            EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays";
        }
        EXPECT_FALSE(has_setup_temporary(scratch.path));
    }
}

// Starts a large build, waits until its temporary file can be seen, and then sends a signal. The
// build must remove the file and still end by that signal, except where the signal was ignored
// from the start: then it has to finish its work. The process is forked here by hand because
// run_process gives back a result only when the process is over.
TEST(VemopkgBuild, AnInterruptLeavesNeitherTheOutputNorItsTemporary)
{
    struct Case {
        int signal;
        bool ignored;  // ignored by whoever started the build, as nohup does with SIGHUP
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGHUP, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored ? ", ignored" : ""));
        ScratchDir scratch, elsewhere;
        write_file(scratch.path + "/product.manifest", "dir .\nfile CONFIG.DAT a.txt\nfile BIG.DAT big.dat\n");
        write_file(scratch.path + "/a.txt", "a");
        // A sparse source: a copy that takes long enough to interrupt, with
        // no blocks to write or read back from the disk.
        int big = open((scratch.path + "/big.dat").c_str(), O_WRONLY | O_CREAT, 0644);
        // 256 MiB of length, 268435456 bytes. A build that becomes much faster could finish before
        // the signal arrives and would then need a longer source.
        ASSERT_EQ(ftruncate(big, (off_t)256 << 20), 0);
        close(big);
        std::vector<std::string> before = list_tree(scratch.path);
        // Both are full paths, since the child changes to another directory before it starts the
        // tool. They are built before the fork, which leaves the child with little more than
        // system calls to make.
        std::string manifest = scratch.path + "/product.manifest", output = scratch.path + "/setup";

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Its own session, so the signal reaches it alone; a core dump
            // from SIGQUIT neither written nor in the scratch directory.
            setsid();
            // Both limits are set to 0, as a SIGQUIT would otherwise end the process with a core
            // dump.
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // An ignored signal stays ignored across exec, while a handler is reset to the
            // default. So the tool starts with SIGHUP ignored, just as under nohup, and has to
            // notice that before it sets a handler of its own.
            if (c.ignored)
                signal(c.signal, SIG_IGN);
            int null = open("/dev/null", O_RDWR);
            // Standard input, output and error all go to /dev/null, so the child's messages do not
            // mix with the test's output.
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // The child leaves by _exit, here and below, so that it does not run the test
            // program's exit handlers or flush its copied buffers a second time. 126 and 127 are
            // statuses that the checks below do not accept.
            if (chdir(elsewhere.path.c_str()) != 0)
                _exit(126);
            execl(VEMOPKG_PATH, VEMOPKG_PATH, "build", manifest.c_str(), "-o", output.c_str(), (char *)nullptr);
            _exit(127);
        }
        bool seen = false;
        // Looks 10000 times with a sleep of 500 microseconds between, so about 5 seconds at least.
        // The signal is sent as soon as the temporary is there, which is the moment when there is
        // something to clean up.
        for (int wait = 0; wait < 10000 && !seen; wait++) {
            seen = has_setup_temporary(scratch.path);
            if (!seen)
                usleep(500);
        }
        // A build that showed no temporary is killed outright, so that the wait below comes to an
        // end in that case too.
        kill(child, seen ? c.signal : SIGKILL);
        int status = 0;
        // A wait that a signal breaks off is taken up again. The child is collected before the
        // ASSERT that follows, so a failing test leaves no process behind.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(seen) << "the build made no temporary file in 5 seconds";
        if (c.ignored) {
            // With the signal ignored the build must run to its normal end, with the output in
            // place and the temporary renamed or gone.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_TRUE(path_exists(output));
            EXPECT_FALSE(has_setup_temporary(scratch.path));
        } else {
            // WIFSIGNALED is true only for a process that a signal ended. A tool that cleaned up
            // and then called exit with some status would fail here, and a shell or make that
            // started it could not tell that it was interrupted.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
                << "the build ends by the signal, as it would have without removing its file; status " << status;
            EXPECT_EQ(list_tree(scratch.path), before);
        }
    }
}

// Sets a file's modification time to the given seconds. Returns whether it did.
bool set_modified(const std::string &path, time_t seconds)
{
    // Sets access and modification time together, with no fraction of a second. The file's change
    // time cannot be set this way; the kernel moves it to the present as this call is made.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Waits until the file holds text, for at most 20 seconds.
bool wait_for_text(const std::string &path, const std::string &text)
{
    // 40000 rounds of 500 microseconds give the 20 seconds. The file is read anew each time and
    // may not exist yet in the first rounds, as strace makes its log only when it starts.
    for (int wait = 0; wait < 40000; wait++) {
        if (path_exists(path) && contains(read_file(path), text))
            return true;
        usleep(500);
    }
    return false;
}

// Checks that the build notices a file that changes while it is being read, though its size stays
// the same. The timing is made exact by strace, which stops the build after a chosen call; the
// test then rewrites the file and lets the build go on. The installer must be refused, since its
// bytes could be a mixture of two contents.
TEST(VemopkgBuild, RefusesASourceOrStubRewrittenInPlaceWhileItIsRead)
{
    // A trial run of strace. It fails where the program is missing or where tracing is not
    // permitted, as in some containers, and the test is then skipped instead of failing.
    if (system("strace -o /dev/null -e trace=none true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    // strace stops the build (SIGSTOP) just after one of its calls on the
    // file; the file is rewritten in place, at its size, while the build
    // stands there, and the build goes on.
    struct Case {
        const char *title;
        const char *file;     // below the scratch directory
        const char *call;     // the call after which the build stops
        int when;             // its count on that file
        // With the size and the modification time as before, a build that compares these two would
        // see no difference. The change still shows in the file's change time and in its bytes.
        bool time_put_back;   // the writer sets the old modification time again
        const char *message;  // in standard error, "@" for the scratch directory
    } cases[] = {
        {"a source, after the first of its reads", "big.dat", "read", 2, false,
         "@/product.manifest:3: the source @/big.dat changed while the installer was built"},
        {"a source, after its first read, with its time put back", "big.dat", "read", 2, true,
         "@/product.manifest:3: the source @/big.dat changed while the installer was built"},
        {"a source, between its record and the first read", "big.dat", "openat", 2, false,
         "@/product.manifest:3: the source @/big.dat changed while the installer was built"},
        // Its first read takes the magic that tells which disks it meets.
        {"the stub, after it was read", "stub", "read", 2, false,
         "@/stub: the stub changed while the installer was built"},
    };
    const time_t old_time = 946684800;  // 2000-01-01, long before any rewrite
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch, elsewhere;
        write_file(scratch.path + "/product.manifest", "dir .\nfile CONFIG.DAT c.txt\nfile BIG.DAT big.dat\n");
        write_file(scratch.path + "/c.txt", "c");
        // 1 MiB of content, so that the source takes more than a single small read.
        write_file(scratch.path + "/big.dat", pattern_bytes(1 << 20, 3));
        write_file(scratch.path + "/stub", read_stub());
        std::string file = scratch.path + "/" + c.file;
        // The old time makes the rewrite visible even where a file system stores coarse times:
        // without it, a source written and rewritten within one tick could keep the same
        // modification time.
        ASSERT_TRUE(set_modified(file, old_time));
        std::vector<std::string> before = list_tree(scratch.path);
        // The log stands in the other scratch directory, so that it does not turn up in the
        // comparison of the tree at the end.
        std::string log = elsewhere.path + "/strace.log";
        std::string trace = std::string("trace=") + c.call;
        // For the first case this gives inject=read:signal=SIGSTOP:when=2. Together with -P, which
        // limits tracing to calls on the one file, the count covers that file and not the reads of
        // libraries or of the manifest.
        std::string inject = std::string("inject=") + c.call + ":signal=SIGSTOP:when=" + std::to_string(c.when);

        // The build runs on a thread of the test while it stands stopped;
        // strace's lines begin with the number of the process they are of.
        ProcessResult result;
        // run_process returns only when the build is over, and the build stands still until this
        // thread wakes it, so the two need a thread each. The result is written by the other
        // thread and may be read only after the join.
        std::thread build([&] {
            result = run_process("/usr/bin/strace",
                                 {"-f", "-qq", "-o", log, "-P", file, "-e", trace, "-e", inject, VEMOPKG_PATH, "build",
                                  scratch.path + "/product.manifest", "-o", scratch.path + "/setup", "--stub",
                                  scratch.path + "/stub"},
                                 {});
        });
        // If the build never stops, the rewrite is left out and the build runs to its end by
        // itself, so the join below still returns.
        bool stopped = wait_for_text(log, "stopped by SIGSTOP");
        if (stopped) {
            std::string traced = read_file(log);
            // Finds the start of the line that reports the stop: the last newline before it, or
            // the start of the log when it is the first line. The number at the start of that line
            // is the process to wake. It is the build's, not that of strace, which run_process
            // started.
            size_t line = traced.rfind('\n', traced.find("stopped by"));
            pid_t builder = (pid_t)atoi(traced.c_str() + (line == std::string::npos ? 0 : line + 1));
            std::string rewritten = read_file(file);
            // Inverting each byte makes all of them differ while the size stays the same.
            for (char &byte : rewritten)
                byte = (char)~byte;
            // Opened without O_TRUNC and written with pwrite from 0, so the file stays the same
            // one and its length never changes, not even for a moment. Writing it through a
            // truncation or a rename would test something easier to notice.
            int handle = open(file.c_str(), O_WRONLY);
            EXPECT_EQ(pwrite(handle, rewritten.data(), rewritten.size(), 0), (ssize_t)rewritten.size());
            close(handle);
            if (c.time_put_back) {
                EXPECT_TRUE(set_modified(file, old_time));
            }
            // atoi gives 0 when the line holds no number, and kill with 0 would signal the test's
            // own process group. Hence the check again before the signal is sent.
            EXPECT_GT(builder, 0) << traced;
            if (builder > 0)
                kill(builder, SIGCONT);
        }
        // The join has to come before the ASSERT: an ASSERT returns from the test, and destroying
        // a thread that was not joined ends the whole program.
        build.join();
        ASSERT_TRUE(stopped) << "the build never stopped at " << c.call << " " << c.when;
        // strace ends with the status of the program that it ran, so this is the build's own 1.
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, in_scratch(c.message, scratch.path))) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(list_tree(scratch.path), before) << "no installer and no temporary";
    }
}

// write_installer puts a package behind the stub without an integrity block, which the build
// command does add. Such an installer is accepted with status 0, but check has to say that it
// cannot vouch for the bytes. The sample, which has a block, gets the opposite remark.
TEST(VemopkgCheck, WarnsAboutAnInstallerWithoutAnIntegrityBlock)
{
    ScratchDir scratch;
    write_installer(scratch.path + "/setup", read_stub(),
                    {dir_entry("."), file_entry("CONFIG.DAT", "c")});
    ProcessResult checked = vemopkg({"check", scratch.path + "/setup"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_TRUE(contains(checked.out, "warning: no integrity block, so a changed byte cannot be found")) << checked.out;
    ProcessResult sample = vemopkg({"check", VEMO_SAMPLE_INSTALL_PATH});
    EXPECT_TRUE(contains(sample.out, "; every byte as built, by its integrity block\n")) << sample.out;
}

// A stamp is chosen in three steps: the one in the manifest, else the source's modification time,
// and that one no later than SOURCE_DATE_EPOCH. Each of the three files takes one of these ways,
// and the installer is built twice with a different time on the newest source.
TEST(VemopkgBuild, StampsComeFromTheManifestElseFromTheSourceClampedToSourceDateEpoch)
{
    ScratchDir scratch;
    std::string manifest = scratch.path + "/product.manifest";
    write_file(manifest, "dir .\n"
                         "file CONFIG.DAT a.txt 0x1C28:0x1440\n"
                         "file OLD.TXT old.txt\n"
                         "file NEW.TXT new.txt\n");
    write_file(scratch.path + "/a.txt", "a");
    write_file(scratch.path + "/old.txt", "old");
    write_file(scratch.path + "/new.txt", "new");
    // 2001-02-03T04:05:06 for the old source and 2004-01-01T00:00:00 for the epoch, so the old one
    // lies well before the clamp.
    long long old_time = dos_stamp_seconds(0x2A43, 0x20A3), epoch = dos_stamp_seconds(0x3021, 0x0000);
    set_modification(scratch.path + "/old.txt", old_time);
    // One day past the epoch, yet the record keeps the 0x1C28:0x1440 of the manifest. If the
    // source's time were used here, the clamp would show up as 0x3021.
    set_modification(scratch.path + "/a.txt", epoch + 86400);

    std::vector<std::string> bytes;
    // Both times are later than the epoch, by 1000 and by 5000 seconds, so both are clamped to it
    // and the two installers have to come out equal.
    for (long long new_time : {epoch + 1000, epoch + 5000}) {
        set_modification(scratch.path + "/new.txt", new_time);
        std::string installer = scratch.path + "/setup" + std::to_string(new_time);
        ProcessResult built =
            vemopkg({"build", manifest, "-o", installer}, {"SOURCE_DATE_EPOCH=" + std::to_string(epoch)});
        ASSERT_EQ(built.status, 0) << built.err;
        bytes.push_back(read_file(installer));
        json records = list_json(installer)["records"];
        // records[0] is the directory ".", so the three files stand at 1 to 3 in the order of the
        // manifest.
        EXPECT_EQ(records[1]["date"], 0x1C28) << "the manifest's stamp wins";
        EXPECT_EQ(records[1]["time"], 0x1440);
        EXPECT_EQ(records[2]["date"], 0x2A43) << "an older source keeps its own time";
        EXPECT_EQ(records[2]["time"], 0x20A3);
        EXPECT_EQ(records[3]["date"], 0x3021) << "a newer source is clamped";
        EXPECT_EQ(records[3]["time"], 0x0000);
    }
    EXPECT_EQ(bytes[0], bytes[1]) << "touching a source after the epoch changes nothing";
}

// Runs check on installers that are damaged, break a rule or are merely odd. The first two groups
// give status 1, warnings alone give 0. A break in the rules is tied to its record by number,
// offset, kind and name, and the check goes on behind it, so one package can report several.
TEST(VemopkgCheck, ReportsDamageAndRuleBreaksRecordByRecord)
{
    std::string stub = read_stub();
    std::string sample = read_file(VEMO_SAMPLE_INSTALL_PATH);
    std::string rule_breaks = stub + package_bytes({file_entry("EARLY.TXT", "x"), dir_entry("."),
                                                    file_entry("CONFIG.DAT", "c"), replace_entry(),
                                                    touch_entry("LATE.LOG"), dir_entry("A\\B")},
                                                   stub.size());
    // package_bytes is told the stub's size because the package's trailer records where the
    // package starts. There is no integrity block here, so the first record stands straight behind
    // the stub and the byte changed below lies in its header.
    std::string unread_field = stub + package_bytes({dir_entry("."), file_entry("CONFIG.DAT", "c")}, stub.size());
    unread_field[stub.size() + 18] = 0x40;  // a directory record with a time
    Entry long_name = dir_entry("X");
    long_name.raw_name = "ABCDEFGHIJKLMN";  // no NUL in the 14 bytes
    int64_t first_record = list_json(VEMO_SAMPLE_INSTALL_PATH)["first_record"];
    // The stub cannot vouch for its own code; check, run from elsewhere, can.
    auto stub_changed = [&](size_t at) {
        // Flipping one bit makes sure that the byte differs, whatever it was before.
        std::string changed = sample;
        changed[at] = (char)(changed[at] ^ 0x01);
        return changed;
    };
    const char *changed_line = "damaged: bytes differ from what the integrity block holds";
    // The cut samples get their last 4 bytes, the trailer, back at the end, so the package is
    // still found and the damage has to be met while walking the records. The cut at 26 * 10 + 13
    // falls into the middle of record 11: the first 20 records are a mode and directories without
    // content, so the headers up to there follow each other directly.
    struct Case {
        const char *title;
        std::string bytes;
        int status;
        std::vector<std::string> lines;  // each somewhere in standard output
    } cases[] = {
        {"the bare stub", stub, 1, {"damaged: "}},
        {"a truncated download", sample.substr(0, sample.size() / 2), 1, {"damaged: "}},
        {"the sample cut inside its largest content",
         sample.substr(0, sample.size() - 1000000) + sample.substr(sample.size() - 4), 1,
         {"damaged: a file's content runs past the end of the package (at offset"}},
        {"the sample cut inside a record header",
         sample.substr(0, (size_t)first_record + 26 * 10 + 13) + sample.substr(sample.size() - 4), 1,
         {"damaged: a record header is cut short"}},
        {"a changed byte of the stub's ELF magic", stub_changed(1), 1, {changed_line}},
        {"a changed byte inside the stub", stub_changed(stub.size() / 2), 1, {changed_line}},
        {"a changed last byte of the stub", stub_changed(stub.size() - 1), 1, {changed_line}},
        {"rule breaks in an intact package",
         rule_breaks,
         1,
         {"record 1 at offset " + std::to_string(stub.size()) + " (PKG_FILE \"EARLY.TXT\"): a file comes before",
          "record 5 at offset", "(PKG_TOUCH \"LATE.LOG\"): a file follows a replace record",
          "record 6 at offset", "(PKG_DIR \"A\\B\"): the directory's parent was not named", "3 problem(s)"}},
        {"a field that the kind does not read", unread_field, 1,
         {"record 1 at offset " + std::to_string(stub.size()) + " (PKG_DIR \".\"): a field that the record's kind"}},
        {"a name without its NUL", stub + package_bytes({long_name}, stub.size()), 1,
         {"(PKG_DIR \"ABCDEFGHIJKLMN\"): the name is longer than 13"}},
        {"an unknown kind is only a warning",
         stub + package_bytes({dir_entry("."), file_entry("CONFIG.DAT", "c"), kind_entry(3)}, stub.size()), 0,
         {"record 3 at offset", "(kind 3): warning: the record's kind is not in use", "intact, 3 records"}},
        {"an empty package", stub + package_bytes({}, stub.size()), 0,
         {"warning: no CONFIG.DAT is laid down", "intact, 0 records"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        // The file is written without an execute bit, which is enough: check reads an installer
        // and does not start it.
        write_file(scratch.path + "/setup", c.bytes);
        ProcessResult checked = vemopkg({"check", scratch.path + "/setup"});
        EXPECT_EQ(checked.status, c.status) << checked.out;
        for (const std::string &line : c.lines)
            EXPECT_TRUE(contains(checked.out, line)) << line << "\nin:\n" << checked.out;
    }
}

// Runs the same packages through check as for a disk that tells cases apart and for targets that
// fold them. A parent found only in another case is a fault on the first kind of disk and none on
// the second, and a config.dat that is the only marker earns a warning on the first alone.
TEST(VemopkgCheck, TakesNamesInAnyCaseWhereTheTargetsDiskFoldsIt)
{
    // The POSIX stub meets a disk that may tell the cases apart, where
    // config.dat is no CONFIG.DAT and new\SUB has no parent after NEW; the
    // Windows and DOS stubs meet disks that fold case.
    const char *OTHER_CASE = "the directory's parent was named by an earlier directory record only in another case";
    const char *UNNAMED = "the directory's parent was not named";
    const char *MARKER_CASE = "warning: no CONFIG.DAT is laid down in \".\", only config.dat, which a disk that folds";
    const char *NO_MARKER = "warning: no CONFIG.DAT is laid down in \".\", so no later run";
    struct Case {
        const char *title;
        // Two pairs show the limits of the folding. A package that names both NEW and new has an
        // exact parent for new\SUB, so no disk has an objection. NEWS\A has no parent after NEW in
        // any case, so every target refuses it.
        std::vector<Entry> package;
        const char *any_disk;  // a line of the check as for the POSIX stub, or "" for a clean one
        const char *folding;   // the same for Windows and DOS
    } cases[] = {
        {"config.dat in \".\"", {dir_entry("."), file_entry("config.dat", "c")}, MARKER_CASE, ""},
        {"Config.Dat through a spelling of \".\"", {dir_entry(".\\."), touch_entry("Config.Dat")},
         "only Config.Dat, which a disk that folds", ""},
        {"config.dat beside CONFIG.DAT", {dir_entry("."), file_entry("config.dat", "c"), touch_entry("CONFIG.DAT")},
         "", ""},
        {"config.dat in a directory", {dir_entry("DATA"), file_entry("config.dat", "c")}, NO_MARKER, NO_MARKER},
        {"new\\SUB after NEW", {dir_entry("."), touch_entry("CONFIG.DAT"), dir_entry("NEW"), dir_entry("new\\SUB")},
         OTHER_CASE, ""},
        {"a third level in a third spelling",
         {dir_entry("."), touch_entry("CONFIG.DAT"), dir_entry("Data"), dir_entry("DATA\\Msgs"),
          dir_entry("data\\msgs\\OLD")},
         OTHER_CASE, ""},
        {"a letter of code page 437 in another case (0x82 and 0x90, e and E acute)",
         {dir_entry("."), touch_entry("CONFIG.DAT"), dir_entry("\x82T\x82"), dir_entry("\x90T\x90\\A")}, OTHER_CASE,
         ""},
        {"new\\SUB after NEW and new", {dir_entry("."), touch_entry("CONFIG.DAT"), dir_entry("NEW"), dir_entry("new"),
                                        dir_entry("new\\SUB")},
         "", ""},
        {"a parent named in no case", {dir_entry("."), touch_entry("CONFIG.DAT"), dir_entry("NEW"), dir_entry("NEWS\\A")},
         UNNAMED, UNNAMED},
    };
    // The Windows stub is not built everywhere. Without it the DOS and Windows rules are still
    // covered by the --target runs below.
    bool have_windows_stub = path_exists(VEMO_INSTALL_EXE_PATH);
    for (const Case &c : cases) {
        ScratchDir scratch;
        std::string installer = scratch.path + "/setup", exe = scratch.path + "/setup.exe";
        write_installer(installer, read_stub(), c.package);
        struct Run {
            std::vector<std::string> arguments;
            const char *line;
        };
        // Three ways to check the one package: by the stub that it has, and twice with the target
        // named, which sets the rules regardless of the stub.
        std::vector<Run> runs = {{{"check", installer}, c.any_disk},
                                 {{"check", "--target", "dos", installer}, c.folding},
                                 {{"check", "--target", "windows", installer}, c.folding}};
        // An installer for Windows or DOS is checked as one without a target.
        if (have_windows_stub) {
            write_installer(exe, read_file(VEMO_INSTALL_EXE_PATH), c.package);
            runs.push_back({{"check", exe}, c.folding});
        }
        for (const Run &run : runs) {
            SCOPED_TRACE(std::string(c.title) + ", " + run.arguments[1] + " " + run.arguments.back());
            ProcessResult checked = vemopkg(run.arguments);
            // Compares addresses, not texts. That works because the table holds the very pointers
            // declared above; a fault written into the table as a string of its own would count as
            // a warning here and expect status 0.
            bool fault = run.line == OTHER_CASE || run.line == UNNAMED;
            EXPECT_EQ(checked.status, fault ? 1 : 0) << checked.out;
            if (*run.line) {
                EXPECT_TRUE(contains(checked.out, run.line)) << run.line << "\nin:\n" << checked.out;
            } else {
                // A clean result may mention neither subject, which shuts out the warnings as well
                // as the faults.
                EXPECT_FALSE(contains(checked.out, "parent")) << checked.out;
                EXPECT_FALSE(contains(checked.out, "CONFIG.DAT")) << checked.out;
            }
        }
    }
}

// The build takes its rules for case from the stub that it is given. The same manifest draws a
// warning or a refusal with the POSIX stub, and passes without a word with the Windows one.
TEST(VemopkgBuild, TakesNamesInAnyCaseWhereTheStubsDiskFoldsIt)
{
    if (!path_exists(VEMO_INSTALL_EXE_PATH))
        GTEST_SKIP() << "no Windows stub was built";
    struct Case {
        const char *title;
        const char *manifest;  // beside a.txt
        const char *posix;     // on standard error with the POSIX stub
    } cases[] = {
        {"config.dat in \".\"", "dir .\nfile config.dat a.txt\n", "warning: no CONFIG.DAT is laid down in \".\", only config.dat"},
        {"new\\SUB after NEW", "dir .\ntouch CONFIG.DAT\ndir NEW\ndir new\\SUB\n",
         "product.manifest:4: new\\SUB: the directory's parent was named by an earlier directory record only in "
         "another case"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        std::string manifest = scratch.path + "/product.manifest";
        write_file(manifest, c.manifest);
        write_file(scratch.path + "/a.txt", "a");
        ProcessResult posix = vemopkg({"build", manifest, "-o", scratch.path + "/setup"});
        EXPECT_TRUE(contains(posix.err, c.posix)) << posix.err;
        // The expected status follows from the expected text: a message with "warning" in it
        // leaves the build at 0, the other one is a refusal with 1.
        EXPECT_EQ(posix.status, contains(c.posix, "warning") ? 0 : 1);
        ProcessResult windows =
            vemopkg({"build", manifest, "-o", scratch.path + "/setup.exe", "--stub", VEMO_INSTALL_EXE_PATH});
        EXPECT_EQ(windows.status, 0) << windows.err;
        EXPECT_EQ(windows.err, "");
    }
}

// Puts all the names into one package, which the general rules accept, and checks it once for each
// target. Every name must then be refused for the stated reason, or not be mentioned at all, so
// the table covers both what a target cannot hold and what must not be refused by mistake.
TEST(VemopkgCheck, ForWindowsAndDosRefusesTheNamesThatEachReadsOtherwiseOrCannotHold)
{
    const char *W_DEVICE = "Windows takes it for a device, with any extension";
    const char *W_STREAM = "Windows takes a ':' for the start of a data stream";
    const char *W_TRAILING = "Windows drops a trailing dot or blank";
    const char *W_CHARACTERS = "Windows refuses the characters";
    const char *D_DEVICE = "DOS takes it for a device, with any extension";
    const char *D_CHARACTERS = "DOS refuses control characters, blanks and";
    const char *D_TRAILING = "DOS drops a trailing dot";
    const char *D_OWN = "the DOS stub keeps ~VEMO.INC, ~VEMO.LCK and the extensions that begin with ~ for its own files";
    // One name each, and why each target refuses it, null where it holds it.
    struct Case {
        // Delete records are used for paths with more than one level, since they need no directory
        // named before them, and it is the level at fault that the message has to name.
        Entry entry;
        // For the delete of OLD\AUX this is AUX alone, and for BLANK \A.TXT it is "BLANK " with
        // its blank, though that one is not the last level. Null goes with names that neither
        // target refuses.
        const char *level;  // the level that a refusal names, as shown
        const char *windows;
        const char *dos;
        // Names are stored in code page 437 and shown in UTF-8. The byte 0xFD is a superscript
        // two, shown as the two bytes C2 B2, so COM with that digit reads differently in the
        // record and in the message. Where the two forms are the same this stays null.
        const char *shown = nullptr;  // the record's name as check shows it, when not as stored
    } cases[] = {
        {file_entry("con.txt", "x"), "con.txt", W_DEVICE, D_DEVICE},
        {file_entry("COM1", "x"), "COM1", W_DEVICE, D_DEVICE},
        {touch_entry("COM4.DAT"), "COM4.DAT", W_DEVICE, D_DEVICE},
        {dir_entry("PRN"), "PRN", W_DEVICE, D_DEVICE},
        {dir_entry("NUL"), "NUL", W_DEVICE, D_DEVICE},
        {delete_entry("OLD\\AUX"), "AUX", W_DEVICE, D_DEVICE},
        {delete_entry("OLD\\lpt3"), "lpt3", W_DEVICE, D_DEVICE},
        // The ports above DOS's own, and Windows's other devices.
        {file_entry("COM5", "x"), "COM5", W_DEVICE, nullptr},
        {touch_entry("LPT9.DAT"), "LPT9.DAT", W_DEVICE, nullptr},
        {file_entry("LPT4.TXT", "x"), "LPT4.TXT", W_DEVICE, nullptr},
        {file_entry("CONIN$", "x"), "CONIN$", W_DEVICE, nullptr},
        {file_entry("conout$.txt", "x"), "conout$.txt", W_DEVICE, nullptr},
        {file_entry("COM\xFD", "x"), "COM\xC2\xB2", W_DEVICE, nullptr, "COM\xC2\xB2"},
        {file_entry("LPT\xFD.TXT", "x"), "LPT\xC2\xB2.TXT", W_DEVICE, nullptr, "LPT\xC2\xB2.TXT"},
        // Windows drops the blanks before the dot; DOS refuses a blank.
        {file_entry("CON .TXT", "x"), "CON .TXT", W_DEVICE, D_CHARACTERS},
        {touch_entry("Nul  .dat"), "Nul  .dat", W_DEVICE, D_CHARACTERS},
        {file_entry("CLOCK$", "x"), "CLOCK$", nullptr, D_DEVICE},
        {file_entry("AB:C", "x"), "AB:C", W_STREAM, D_CHARACTERS},
        {file_entry("TRAILING.", "x"), "TRAILING.", W_TRAILING, D_TRAILING},
        {file_entry("README.", "x"), "README.", W_TRAILING, D_TRAILING},
        {delete_entry("BLANK \\A.TXT"), "BLANK ", W_TRAILING, D_CHARACTERS},
        {file_entry("A<B", "x"), "A<B", W_CHARACTERS, D_CHARACTERS},
        {file_entry("A|B", "x"), "A|B", W_CHARACTERS, D_CHARACTERS},
        {file_entry("A|B<C>", "x"), "A|B<C>", W_CHARACTERS, D_CHARACTERS},
        {file_entry("WHY?", "x"), "WHY?", W_CHARACTERS, D_CHARACTERS},
        {file_entry("*.*", "x"), "*.*", W_CHARACTERS, D_CHARACTERS},
        {file_entry("SAY\"HI\"", "x"), "SAY\"HI\"", W_CHARACTERS, D_CHARACTERS},
        {file_entry("A+B", "x"), "A+B", nullptr, D_CHARACTERS},
        {file_entry("A,B;C=D", "x"), "A,B;C=D", nullptr, D_CHARACTERS},
        {file_entry("[A]", "x"), "[A]", nullptr, D_CHARACTERS},
        {file_entry("A B", "x"), "A B", nullptr, D_CHARACTERS},
        // Made as its glyph, U+263A, which Windows takes.
        {file_entry("\x01.TXT", "x"), "\xE2\x98\xBA.TXT", nullptr, D_CHARACTERS, "\xE2\x98\xBA.TXT"},
        {file_entry("LONGNAME1.TXT", "x"), "LONGNAME1.TXT", nullptr, "not 8.3: more than 8 characters before the dot"},
        {delete_entry("OLDSTUFF9\\A"), "OLDSTUFF9", nullptr, "not 8.3: more than 8 characters before the dot"},
        {file_entry("A.TEXT", "x"), "A.TEXT", nullptr, "not 8.3: more than 3 characters after the dot"},
        {file_entry("A.B.C", "x"), "A.B.C", nullptr, "not 8.3: a second dot"},
        {file_entry(".PROFILE", "x"), ".PROFILE", nullptr, "not 8.3: nothing before the dot"},
        {file_entry("~VEMO.INC", "x"), "~VEMO.INC", nullptr, D_OWN},
        {touch_entry("~vemo.lck"), "~vemo.lck", nullptr, D_OWN},
        {file_entry("SETUP.~EX", "x"), "SETUP.~EX", nullptr, D_OWN},
        {file_entry("README.~", "x"), "README.~", nullptr, D_OWN},
        // Names that both hold.
        {file_entry("CONIN", "x"), nullptr, nullptr, nullptr},
        {file_entry("CON_.TXT", "x"), nullptr, nullptr, nullptr},
        {file_entry("COM\xFD\xFD", "x"), nullptr, nullptr, nullptr, "COM\xC2\xB2\xC2\xB2"},
        {file_entry("NULL.TXT", "x"), nullptr, nullptr, nullptr},
        {file_entry("CONSOLE", "x"), nullptr, nullptr, nullptr},
        {file_entry("CLOCK", "x"), nullptr, nullptr, nullptr},
        {file_entry("COM10", "x"), nullptr, nullptr, nullptr},
        {file_entry("COM0", "x"), nullptr, nullptr, nullptr},
        {file_entry("12345678.123", "x"), nullptr, nullptr, nullptr},
        {file_entry("readme.txt", "x"), nullptr, nullptr, nullptr},
        {file_entry("~VEMO.DAT", "x"), nullptr, nullptr, nullptr},
        {file_entry("A~.T~T", "x"), nullptr, nullptr, nullptr},
        {file_entry("{}@^_`~-.!#$", "x"), nullptr, nullptr, nullptr},
        {file_entry("%&'()", "x"), nullptr, nullptr, nullptr},
        // Code page 437's upper half is DOS's own; a first 0xE5 DOS stores
        // as 0x05 and gives back.
        {file_entry("\xE5LPHA.\x82T\xE9", "x"), nullptr, nullptr, nullptr, "\xCF\x83LPHA.\xC3\xA9T\xCE\x98"},
        {file_entry("\x7F.TXT", "x"), nullptr, nullptr, nullptr, "\xE2\x8C\x82.TXT"},
        {delete_entry("DATA\\.\\A.TXT"), nullptr, nullptr, nullptr},
    };
    // A directory and a CONFIG.DAT come first, so that the files behind them have a directory to
    // go to and no missing marker adds a warning.
    std::vector<Entry> package = {dir_entry("."), file_entry("CONFIG.DAT", "c")};
    for (const Case &c : cases)
        package.push_back(c.entry);
    ScratchDir scratch;
    std::string installer = scratch.path + "/setup";
    write_installer(installer, read_stub(), package);
    // Checked first without a target: what is reported below then comes from the target's rules
    // alone.
    EXPECT_EQ(vemopkg({"check", installer}).status, 0) << "the installer's own rules take every name";

    for (const char *target : {"windows", "dos"}) {
        bool windows = strcmp(target, "windows") == 0;
        const char *label = windows ? "Windows" : "DOS";
        SCOPED_TRACE(label);
        ProcessResult checked = vemopkg({"check", "--target", target, installer});
        EXPECT_EQ(checked.status, 1);
        int faults = 0;
        for (const Case &c : cases) {
            const char *fault = windows ? c.windows : c.dos;
            // The start of the message up to the target's label, with the name in its closing
            // quote, so COM1 is not found in a message about COM10. Faults go on with the level
            // and the reason; for a name that the target holds, not even this start may appear.
            std::string line = "(" + std::string(record_kind_name(c.entry.kind)) + " \"" +
                               (c.shown ? c.shown : c.entry.name) + "\"): not for " + label;
            if (fault) {
                // Counts the table's refusals for this target. The total that check prints has to
                // agree with it, so a name that breaks two rules, like CON .TXT on DOS, is still
                // one problem, and no record outside the table adds another.
                faults++;
                EXPECT_TRUE(contains(checked.out, line + ": " + c.level + ": " + fault)) << line << "\nin:\n"
                                                                                         << checked.out;
            } else {
                EXPECT_FALSE(contains(checked.out, line)) << line << "\nin:\n" << checked.out;
            }
        }
        EXPECT_TRUE(contains(checked.out, std::to_string(faults) + " problem(s)")) << checked.out;
    }
    // The counterpart with a real product: each of the sample's 89 records has to fit the DOS
    // rules.
    EXPECT_EQ(vemopkg({"check", "--target", "dos", VEMO_SAMPLE_INSTALL_PATH}).status, 0) << "the sample is for DOS";
}

TEST(VemopkgCheck, ForDosRefusesAnInstallerLongerThanTheDosStubReads)
{
    // A sparse installer of the given length whose one file's content fills
    // it: nothing is read of a content without an integrity block.
    std::string stub = read_stub();
    // Makes an installer of exactly the length asked for. The head is the stub with its first
    // records, then comes the header of BIG.DAT, then a hole for its content, and the trailer at
    // the very end. Because the content is not written, a file of 2 GiB takes next to no space or
    // time.
    auto sparse_installer = [&](const std::string &path, int64_t length) {
        std::string head = stub + package_bytes({dir_entry("."), file_entry("CONFIG.DAT", "")}, stub.size());
        // package_bytes closes the package with a trailer, which has to go since one more record
        // follows. It is written again at the end.
        head.resize(head.size() - PACKAGE_TRAILER_SIZE);
        PackageRecord record;
        // What is left of the length once the head, the header of BIG.DAT and the trailer are
        // taken off. The walk over the records thus ends exactly where the trailer begins; with a
        // different sum the package would count as damaged.
        int64_t content = length - (int64_t)head.size() - PACKAGE_RECORD_SIZE - PACKAGE_TRAILER_SIZE;
        make_record(&record, PKG_FILE, "BIG.DAT", 0x1C28, 0x1440, (uint32_t)content);
        unsigned char header[PACKAGE_RECORD_SIZE], trailer[PACKAGE_TRAILER_SIZE];
        encode_record(&record, header);
        // The trailer is the offset at which the package starts, in 32 bits with the low byte
        // first.
        write_le32(trailer, (uint32_t)stub.size());
        write_file(path, head + std::string((const char *)header, sizeof header));
        int handle = open(path.c_str(), O_WRONLY);
        ASSERT_GE(handle, 0);
        // Writing behind the end of a file extends it and leaves a hole between, so this one call
        // gives the file its full length. The assertion leaves the lambda only; the checks after
        // the call would then fail on the short file.
        ASSERT_EQ(pwrite(handle, trailer, sizeof trailer, length - PACKAGE_TRAILER_SIZE), (ssize_t)sizeof trailer);
        close(handle);
    };
    struct Case {
        int64_t length;
        // The two lengths lie on either side of the limit: 2147483647 bytes is the largest signed
        // 32-bit number and passes, and 2147483648 is refused.
        int status;
    } cases[] = {{0x7FFFFFFFll, 0}, {0x80000000ll, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        ScratchDir scratch;
        std::string installer = scratch.path + "/setup.exe";
        sparse_installer(installer, c.length);
        ProcessResult checked = vemopkg({"check", "--target", "dos", installer});
        EXPECT_EQ(checked.status, c.status) << checked.out;
        // Compares two truth values, so the message has to be there for the longer installer and
        // must be absent for the shorter one.
        EXPECT_EQ(contains(checked.out, "not for DOS: the installer is " + std::to_string(c.length) +
                                            " bytes, more than the 2147483647 that the DOS stub reads"),
                  c.status == 1)
            << checked.out;
        // Without a target there is no such limit, so the refusal above comes from the DOS rules
        // and not from a fault in the file.
        EXPECT_EQ(vemopkg({"check", installer}).status, 0) << checked.out;
    }
}

// Sets up one file for each way in which a run can treat it, compares the plan row by row with the
// expected actions, and then runs the installer. The target has no CONFIG.DAT, so this is a fresh
// installation, and the keep section is carried out with care for what stands there instead of
// being skipped.
TEST(VemopkgPlan, AgreesWithTheRunOnKeptFilesRefusedPathsAndMissingDirectories)
{
    ScratchDir scratch, target;
    std::string installer = scratch.path + "/setup";
    // Written by the package writer: vemopkg would refuse the refused path.
    write_installer(installer, read_stub(),
                    {keep_entry(), dir_entry("."), file_entry("KEPT.TXT", "package's"),
                     file_entry("EMPTY.TXT", "filled"), dir_entry("..\\OUT"), file_entry("ESCAPE.TXT", "x"),
                     dir_entry("A\\B"), replace_entry(), dir_entry("."), touch_entry("KEPT.TXT"),
                     exec_entry("true"), delete_entry("OLD.TXT"), delete_entry("LOCKED.TXT"),
                     delete_entry("GONE.TXT"), kind_entry(3)});
    write_file(target.path + "/KEPT.TXT", "operator's");
    // An empty file is treated differently from one with content: even in keep mode it is
    // replaced, as the expected action and the content "filled" after the run show.
    write_file(target.path + "/EMPTY.TXT", "");
    write_file(target.path + "/OLD.TXT", "old");
    write_file(target.path + "/LOCKED.TXT", "locked");
    chmod((target.path + "/LOCKED.TXT").c_str(), 0444);
    std::vector<std::string> before = list_tree(target.path);

    std::vector<PlanRow> rows = plan(installer, target.path);
    EXPECT_EQ(list_tree(target.path), before) << "plan changes nothing";
    std::vector<std::string> actions;
    // Joined with one blank, so a row without a path ends in one, as in "keep mode ". The 15
    // strings below answer the 15 records in order.
    for (const PlanRow &row : rows)
        actions.push_back(row.action + " " + row.path);
    EXPECT_EQ(actions, (std::vector<std::string>{"keep mode ", "directory exists .", "keep file KEPT.TXT",
                                                 "replace file EMPTY.TXT", "refuse path ..\\OUT",
                                                 "refuse path ..\\OUT\\ESCAPE.TXT", "fail: no parent A/B",
                                                 "replace mode ", "directory exists .", "stamp file KEPT.TXT",
                                                 "run command true", "delete file OLD.TXT",
                                                 "keep read-only file LOCKED.TXT", "nothing to delete GONE.TXT",
                                                 "pass over "}));

    ProcessResult run = install(installer, target.path);
    // A failure does not stop the run: the records behind the refused ones are still carried out,
    // as the deleted OLD.TXT proves, and the failures come back as the status at the end.
    EXPECT_EQ(run.status, 1) << "the refused paths and the missing parent are failures";
    EXPECT_EQ(read_file(target.path + "/KEPT.TXT"), "operator's");
    EXPECT_EQ(read_file(target.path + "/EMPTY.TXT"), "filled");
    EXPECT_FALSE(path_exists(scratch.path + "/OUT"));
    EXPECT_FALSE(path_exists(target.path + "/A"));
    EXPECT_FALSE(path_exists(target.path + "/OLD.TXT"));
    EXPECT_EQ(read_file(target.path + "/LOCKED.TXT"), "locked");
}

// What stands at a path before a run, for the table below.
enum TargetShape { SHAPE_ABSENT, SHAPE_EMPTY, SHAPE_CONTENT, SHAPE_READ_ONLY, SHAPE_DIRECTORY, SHAPE_LINK_TO_FILE,
                   // The order matters. The table test counts from SHAPE_ABSENT to SHAPE_FIFO and
                   // uses the value as an index into its shape_names, so a new shape needs a name
                   // at the same place and must lie between the two.
                   SHAPE_LINK_TO_DIRECTORY, SHAPE_DANGLING_LINK, SHAPE_FIFO };

// Puts one shape at the path. A link gets its object beside it, under the same name with ".real",
// so that T, U and D can each have one in the same directory without meeting. An ASSERT in here
// leaves this function only.
void make_shape(const std::string &path, TargetShape shape)
{
    switch (shape) {
    case SHAPE_ABSENT:
        break;
    case SHAPE_EMPTY:
        write_file(path, "");
        break;
    case SHAPE_CONTENT:
    case SHAPE_READ_ONLY:
        write_file(path, "old");
        // The mode is taken away after the content is written; a file that was read-only from the
        // start could not be filled by an ordinary user.
        if (shape == SHAPE_READ_ONLY)
            chmod(path.c_str(), 0444);
        break;
    case SHAPE_DIRECTORY:
        mkdir(path.c_str(), 0755);
        break;
    case SHAPE_LINK_TO_FILE:
        // A link to a read-only file: the run deletes the link, not the file.
        write_file(path + ".real", "old");
        chmod((path + ".real").c_str(), 0444);
        ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
        break;
    case SHAPE_LINK_TO_DIRECTORY:
        mkdir((path + ".real").c_str(), 0755);
        ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
        break;
    case SHAPE_DANGLING_LINK:
        // The name that the link leads to is not created, so the link itself exists while anything
        // that follows it finds nothing.
        ASSERT_EQ(symlink((path + ".nowhere").c_str(), path.c_str()), 0);
        break;
    case SHAPE_FIFO:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
    }
}

// What a path holds, the path itself: its content, or what else it is.
std::string held(const std::string &path)
{
    // lstat does not follow links, so a link is reported as such, whatever it leads to. The check
    // for a regular file also keeps a FIFO from being opened, where the read would wait for a
    // writer.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return "<none>";
    if (S_ISLNK(status.st_mode))
        return "<link>";
    if (!S_ISREG(status.st_mode))
        return S_ISDIR(status.st_mode) ? "<dir>" : "<special>";
    return read_file(path);
}

// Goes through 9 shapes, fresh and update, replace and keep mode, 36 combinations in all. The test
// does not say which action is right for each one: it takes the plan's word and checks that the
// run did just that, so a change of the rules must reach both the plan and the installer.
TEST(VemopkgPlan, AgreesWithTheRunOnEveryShapeOfTargetInEveryModeAndInstallation)
{
    const char *shape_names[] = {"absent",           "empty",      "with content", "read-only",
                                 "a directory",      "a link to a file", "a link to a directory",
                                 "a dangling link", "a FIFO"};
    for (int shape = SHAPE_ABSENT; shape <= SHAPE_FIFO; shape++) {
        for (bool update : {false, true}) {
            for (bool replace : {true, false}) {
                std::string title = std::string(shape_names[shape]) + (update ? ", update" : ", fresh") +
                                    (replace ? ", replace mode" : ", keep mode");
                SCOPED_TRACE(title);
                ScratchDir scratch;
                std::string root = scratch.path + "/target", installer = scratch.path + "/setup";
                mkdir(root.c_str(), 0755);
                // Three names with the same shape, one for each kind of record under test: T is
                // laid down as a file, U as an empty file and D is deleted.
                make_shape(root + "/T", (TargetShape)shape);
                make_shape(root + "/U", (TargetShape)shape);
                make_shape(root + "/D", (TargetShape)shape);
                // CONFIG.DAT in the target is all that makes the run an update. It is not part of
                // the package, so the run does not touch it.
                if (update)
                    write_file(root + "/CONFIG.DAT", "the operator's");
                write_installer(installer, read_stub(),
                                {replace ? replace_entry() : keep_entry(), dir_entry("."), file_entry("T", "new"),
                                 touch_entry("U"), delete_entry("D")});
                // Kept from before the run, for the actions that promise to leave things as they
                // are.
                std::string before = held(root + "/T"), touch_before = held(root + "/U");
                struct stat status;
                // Asked with lstat, so a dangling link counts as being there; a run can delete it
                // like a file.
                bool delete_there = lstat((root + "/D").c_str(), &status) == 0;

                std::vector<PlanRow> rows = plan(installer, root);
                ASSERT_EQ(rows.size(), 5u);
                // The rows follow the package: 0 is the mode, 1 the directory ".", and 2 to 4 are
                // T, U and D. The references stay valid because rows is not changed again.
                const std::string &file_action = rows[2].action, &touch_action = rows[3].action,
                                  &delete_action = rows[4].action;
                ProcessResult run = install(installer, root);

                // And of the empty file: a file there, or the one that the
                // operator's link names, takes the stamp and stays.
                if (touch_action == "stamp file") {
                    // What stands there is the same as before, a link included, and only the time
                    // has moved. It is read through the link, hence the file that the link names
                    // must have taken the stamp.
                    EXPECT_EQ(held(root + "/U"), touch_before);
                    EXPECT_EQ(modification_seconds(root + "/U"), dos_stamp_seconds(0x1C28, 0x1440));
                } else if (touch_action == "make empty file") {
                    EXPECT_EQ(held(root + "/U"), "");
                } else {
                    // Every other outcome has to leave U alone. The list is closed on purpose: an
                    // action that is not named here fails the test and asks for a decision.
                    EXPECT_TRUE(touch_action == "skip empty file" || touch_action == "fail: cannot open" ||
                                touch_action == "fail: not a regular file")
                        << touch_action;
                    EXPECT_EQ(held(root + "/U"), touch_before) << touch_action;
                }

                // What plan said of the file is what the run did with it.
                std::string after = held(root + "/T");
                // New content must be at the path itself. held reports a link as such, so neither
                // action would pass if the run had written through a link and left it standing.
                if (file_action == "write new file" || file_action == "replace file") {
                    EXPECT_EQ(after, "new") << file_action;
                } else {
                    EXPECT_TRUE(file_action == "keep file" || file_action == "skip file" ||
                                file_action == "fail: cannot open" || file_action == "fail: not a regular file")
                        << file_action;
                    EXPECT_EQ(after, before) << file_action;
                }
                // Deleted means that D was there before and is not now. If it was absent from the
                // start this is false, and the plan must not claim a deletion either.
                bool deleted = delete_there && lstat((root + "/D").c_str(), &status) != 0;
                EXPECT_EQ(deleted, delete_action == "delete file") << delete_action;
                // The actions of a record that cannot be carried out begin with "fail:", five
                // characters. Skipping a file or keeping a read-only one is no failure, so the
                // run's status is 1 only when one of the three begins that way.
                bool plan_fails = file_action.compare(0, 5, "fail:") == 0 || touch_action.compare(0, 5, "fail:") == 0 ||
                                  delete_action.compare(0, 5, "fail:") == 0;
                EXPECT_EQ(run.status, plan_fails ? 1 : 0)
                    << file_action << ", " << touch_action << ", " << delete_action << "\n" << run.err;
            }
        }
    }
}

TEST(VemopkgPlan, TheReadmeExampleCountsTheSpaceWithRelativePaths)
{
    // As the README shows it: the installer and the directory both named
    // relative to where vemopkg runs.
    ScratchDir scratch;
    write_file(scratch.path + "/sample-install", read_file(VEMO_SAMPLE_INSTALL_PATH));
    mkdir((scratch.path + "/demo").c_str(), 0755);
    ProcessOptions options;
    // Sets the directory in which the tool runs, without which the two relative names below would
    // be looked for where the test was started.
    options.directory = scratch.path;
    ProcessResult planned = run_process(VEMOPKG_PATH, {"plan", "sample-install", "demo"}, options);
    EXPECT_EQ(planned.status, 0) << planned.err;
    // The contents in whole blocks, and a block for each directory made.
    size_t at = planned.out.find("Disk space: ");
    ASSERT_NE(at, std::string::npos) << planned.out;
    // "Disk space: " is 12 characters long, and stoll reads the digits behind it up to the first
    // other character.
    long long needed = std::stoll(planned.out.substr(at + 12));
    // The space can be no less than the contents. At most, each of the 63 files wastes less than
    // one block of 4096 bytes and each of the 21 directories takes one, so the upper bound is
    // 2035670 + 84 * 4096 = 2379734.
    EXPECT_GE(needed, 2035670) << planned.out;
    EXPECT_LE(needed, 2035670 + (63 + 21) * 4096) << planned.out;
}

// Half of the sample is no whole package. The plan has to refuse it as the installer itself would,
// and must print no rows at all, since a part of a plan could be mistaken for the full one.
TEST(VemopkgPlan, RefusesADamagedInstaller)
{
    ScratchDir scratch;
    std::string sample = read_file(VEMO_SAMPLE_INSTALL_PATH);
    write_file(scratch.path + "/setup", sample.substr(0, sample.size() / 2));
    ProcessResult planned = vemopkg({"plan", scratch.path + "/setup", scratch.path});
    EXPECT_EQ(planned.status, 1);
    EXPECT_TRUE(contains(planned.err, "damaged: ")) << planned.err;
    EXPECT_TRUE(contains(planned.err, "the installer would refuse it and change nothing")) << planned.err;
    EXPECT_EQ(planned.out, "");
}

// Prints a manifest for a tree, checks its lines, and then builds and installs from it, which must
// give the same tree again. No stamps are in the manifest, so the files' own modification times
// carry through, MSGS/README.TXT with a different one from the rest.
TEST(VemopkgInit, PrintsAManifestThatInstallsTheTree)
{
    ScratchDir scratch, target;
    std::string tree = scratch.path + "/product";
    write_sources(tree, {{"VEMO.EXE", pattern_bytes(5000, 7), 0x1C28, 0x1440},
                         {"CONFIG.DAT", "c", 0x1C28, 0x1440},
                         {"MSGS/LOCAL/AREA.DAT", "area", 0x1C28, 0x1440},
                         {"MSGS/README.TXT", "read me\r\n", 0x2A43, 0x20A3},
                         {"DISPLAY/WELCOME.ANS", "hello\r\n", 0x1C28, 0x1440}});
    // An empty directory has no file that would imply it, so it comes through only if init writes
    // a line for it.
    mkdir((tree + "/EMPTY").c_str(), 0777);
    ProcessResult printed = vemopkg({"init", tree});
    ASSERT_EQ(printed.status, 0) << printed.err;
    // Starts at the first line that begins with "dir ", past whatever stands above it, so the
    // opening lines of the manifest can change without touching this test.
    std::string body = printed.out.substr(printed.out.find("\ndir ") + 1);
    // A directory's files come first and its subdirectories after them, both in order of name, and
    // each directory stands ahead of what is below it, as the build demands. Directories are
    // written with the DOS separator and sources with '/'.
    EXPECT_EQ(body, "dir .\n"
                    "file CONFIG.DAT CONFIG.DAT\n"
                    "file VEMO.EXE VEMO.EXE\n"
                    "dir DISPLAY\n"
                    "file WELCOME.ANS DISPLAY/WELCOME.ANS\n"
                    "dir EMPTY\n"
                    "dir MSGS\n"
                    "file README.TXT MSGS/README.TXT\n"
                    "dir MSGS\\LOCAL\n"
                    "file AREA.DAT MSGS/LOCAL/AREA.DAT\n");

    // The manifest has to stand in the tree itself, because its source paths are relative to it.
    // That makes it an extra file there, which the comparison at the end leaves out.
    write_file(tree + "/product.manifest", printed.out);
    ProcessResult built = vemopkg({"build", tree + "/product.manifest", "-o", scratch.path + "/setup"});
    ASSERT_EQ(built.status, 0) << built.err;
    ProcessResult run = install(scratch.path + "/setup", target.path);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_same_tree(tree, target.path, {"product.manifest"});
}

// Builds a tree with links, a FIFO and, where possible, a directory mounted inside itself. init
// must leave these out, say so in the manifest and on standard error, and still succeed, and the
// manifest must then build and install what remains.
TEST(VemopkgInit, LeavesOutLinksFifosAndLoopsWithAWordAndNeverWalksOutOfTheTree)
{
    ScratchDir scratch, target;
    std::string tree = scratch.path + "/product";
    // THIRTEEN.CHRS is 8 + 1 + 4 = 13 characters and ABCDE\FGHIJKL is 5 + 1 + 7 = 13, the longest
    // names that a record holds. The .keep file is there only so that write_sources makes
    // SUB/BACK; it is removed again below and leaves an empty directory, the place for the mount.
    write_sources(tree, {{"CONFIG.DAT", "c", 0x1C28, 0x1440},
                         {"VEMO.EXE", "program", 0x1C28, 0x1440},
                         {"THIRTEEN.CHRS", "the longest file name", 0x1C28, 0x1440},
                         {"ABCDE/FGHIJKL/A.DAT", "the longest directory path", 0x1C28, 0x1440},
                         {"SUB/BACK/.keep", "", 0x1C28, 0x1440}});
    unlink((tree + "/SUB/BACK/.keep").c_str());
    write_sources(scratch.path + "/outside", {{"SECRET.TXT", "not the product's", 0x1C28, 0x1440}});
    ASSERT_EQ(symlink((scratch.path + "/outside").c_str(), (tree + "/ETC").c_str()), 0);  // out of the tree
    ASSERT_EQ(symlink("..", (tree + "/SUB/UP").c_str()), 0);                            // round to a parent
    ASSERT_EQ(symlink("CONFIG.DAT", (tree + "/CFG.LNK").c_str()), 0);                   // to a file inside
    ASSERT_EQ(symlink("MISSING", (tree + "/GONE").c_str()), 0);                         // dangling
    ASSERT_EQ(mkfifo((tree + "/PIPE").c_str(), 0644), 0);
    // Without links a loop takes a bind mount of a directory above, which
    // only root can make; in a mount namespace of the run's own, it goes
    // when the run does, however it ends.
    bool mounted = geteuid() == 0 && system("unshare -m true 2>/dev/null") == 0;
    // In the small shell script $0 is the tool and $1 the tree, passed as arguments so that no
    // path has to be quoted inside the script. exec puts the tool in the shell's place, so the
    // status that comes back is init's, or that of the mount if it failed.
    ProcessResult printed =
        mounted ? run_process("/usr/bin/unshare",
                              {"-m", "--propagation", "private", "sh", "-c",
                               "mount --bind \"$1\" \"$1/SUB/BACK\" && exec \"$0\" init \"$1\"", VEMOPKG_PATH, tree},
                              {})
                : vemopkg({"init", tree});
    ASSERT_EQ(printed.status, 0) << printed.err;
    const char *link = "; a package holds no links, and init follows none";
    std::string body = printed.out.substr(printed.out.find("\ndir ") + 1);
    // Each thing left out becomes a comment at the place where its line would have been, so a
    // person who reads the manifest sees the gap and the build passes over it. A link is named
    // with its target, and the FIFO is not opened.
    EXPECT_EQ(body, in_scratch(std::string("dir .\n") +
                                   "# left out: CFG.LNK, a link to CONFIG.DAT" + link + "\n"
                                   "file CONFIG.DAT CONFIG.DAT\n"
                                   "# left out: ETC, a link to @/outside" + link + "\n"
                                   "# left out: GONE, a link to MISSING" + link + "\n"
                                   "# left out: PIPE, a FIFO; a package holds files and directories only\n"
                                   "file THIRTEEN.CHRS THIRTEEN.CHRS\n"
                                   "file VEMO.EXE VEMO.EXE\n"
                                   "dir ABCDE\n"
                                   "dir ABCDE\\FGHIJKL\n"
                                   "file A.DAT ABCDE/FGHIJKL/A.DAT\n"
                                   "dir SUB\n"
                                   "# left out: SUB/UP, a link to .." + link + "\n" +
                                   (mounted ? "# left out: SUB/BACK, a directory above it again (a mount), "
                                              "which would lead round\n"
                                            : "dir SUB\\BACK\n"),
                               scratch.path));
    // The same facts on standard error, with the full path. They are needed there as well, since
    // standard output usually goes straight into a file.
    for (const char *warning : {"/CFG.LNK: left out: a link to CONFIG.DAT", "/ETC: left out: a link to ",
                                "/GONE: left out", "/PIPE: left out: a FIFO",
                                "/SUB/UP: left out: a link to .."})
        EXPECT_TRUE(contains(printed.err, tree + warning)) << warning << "\nin:\n" << printed.err;

    write_file(tree + "/product.manifest", printed.out);
    ProcessResult built = vemopkg({"build", tree + "/product.manifest", "-o", scratch.path + "/setup"});
    ASSERT_EQ(built.status, 0) << built.err;
    ProcessResult run = install(scratch.path + "/setup", target.path);
    ASSERT_EQ(run.status, 0) << run.err;
    // These stand in the tree but not in the installed copy. Links and the FIFO are listed without
    // a closing '/', even ETC and SUB/UP, which lead to directories.
    std::vector<std::string> left_out = {"product.manifest", "CFG.LNK", "ETC", "GONE", "PIPE", "SUB/UP"};
    // With the mount, init wrote no line for SUB/BACK. Outside the mount namespace it is still an
    // empty directory of the tree, so it has to be left out here, with its '/'.
    if (mounted)
        left_out.push_back("SUB/BACK/");
    expect_same_tree(tree, target.path, left_out);
}

// Fixes the three statuses that scripts can rely on: 0 for success and for help, 1 when the work
// itself fails, as with a missing file, and 2 when the command line is wrong. In the cases with an
// empty output only the status counts.
TEST(VemopkgCommandLine, ExitsZeroOneOrTwo)
{
    ScratchDir scratch;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char *output;  // somewhere in standard output and error
    } cases[] = {
        {{"--version"}, 0, "vemopkg 2.34"},
        {{"--help"}, 0, "plan"},
        {{"build", "--help"}, 0, "--stub"},
        {{}, 2, "A subcommand is required"},
        {{"unpack", "x"}, 2, ""},
        {{"build", "manifest"}, 2, "--output is required"},
        {{"list", "a", "b"}, 2, ""},
        {{"list", scratch.path + "/missing"}, 1, "missing: cannot read the installer: No such file"},
        {{"list", scratch.path}, 1, "cannot read the installer: Is a directory"},
        {{"build", scratch.path + "/none.manifest", "-o", scratch.path + "/setup"}, 1,
         "none.manifest: cannot read the manifest"},
        {{"init", scratch.path + "/missing"}, 1, "not a directory"},
    };
    for (const Case &c : cases) {
        // Built only to label the case in a failure; the tool gets the arguments as a list.
        std::string command;
        for (const std::string &argument : c.arguments)
            command += argument + " ";
        SCOPED_TRACE(command);
        ProcessResult result = vemopkg(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_TRUE(contains(result.out + result.err, c.output)) << result.out << result.err;
    }
}

// Compares the whole listing byte for byte, with each offset computed here from the stub's size,
// so the test holds whatever stub was built. A change of a column or of a word in the output has
// to be made here as well.
TEST(VemopkgList, PrintsEveryRecordInStreamOrderAndTheTotals)
{
    ScratchDir scratch;
    write_file(scratch.path + "/product.manifest", "dir .\n"
                                                   "file CONFIG.DAT a.txt 0x1C28:0x1440\n"
                                                   "exec echo hi\n");
    write_file(scratch.path + "/a.txt", "abc");
    ASSERT_EQ(vemopkg({"build", scratch.path + "/product.manifest", "-o", scratch.path + "/setup"}).status, 0);
    ProcessResult listed = vemopkg({"list", scratch.path + "/setup"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    long long stub = (long long)read_stub().size();
    // A block of the pieces of 64 KiB that cover the rest: its header, a
    // hash each and its footer.
    long long pieces = (stub + 78 + 3 + 4 + 65535) / 65536;
    long long block = 40 + 8 * pieces + 16, first = stub + block;
    // The hash is taken from the JSON form, as this test does not compute it. So it is held only
    // to be the same in both forms of the listing.
    std::string hash = list_json(scratch.path + "/setup")["integrity_block"]["hash"];
    char expected[1024];
    // Offsets grow by a header of 26 bytes and the content of the record before: record 2 is at
    // first + 26, and record 3 another 26 + 3 further on. The length of the installer is first
    // plus 78 bytes of headers, 3 of content and 4 of trailer.
    snprintf(expected, sizeof expected,
             "number     offset  kind              size  stamp                name\n"
             "     1 %10lld  PKG_DIR              0  -                    .\n"
             "     2 %10lld  PKG_FILE             3  1994-01-08T02:34:00  CONFIG.DAT\n"
             "     3 %10lld  PKG_EXEC             0  -                    echo hi\n"
             "3 records of 78 bytes, 3 content bytes; first record at %lld; installer %lld bytes\n"
             "integrity block at offset %lld, %lld bytes: %lld piece(s) of 65536 bytes, block hash %s "
             "(vemopkg check verifies it)\n",
             first, first + 26, first + 26 + 26 + 3, first, first + 78 + 3 + 4, stub, block, pieces, hash.c_str());
    EXPECT_EQ(listed.out, expected);
}

TEST(VemopkgList, ShowsNamesAsCodePage437TextThatCannotSteerTheTerminal)
{
    // Names come from whoever made the installer: a high byte is a code page
    // 437 letter, and an escape byte must not reach the terminal as one.
    ScratchDir scratch;
    // The byte 0x81 is a u with two dots in code page 437, which is C3 BC in UTF-8. The escape
    // byte 0x1b is shown as the glyph that the code page has at that place, a left arrow, E2 86
    // 90, so the text after it can no longer form a terminal command.
    write_installer(scratch.path + "/setup", read_stub(),
                    {dir_entry("."), file_entry("M\x81LLER.TXT", "x"), exec_entry("\x1b[2Jecho")});
    ProcessResult text = vemopkg({"list", scratch.path + "/setup"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "M\xC3\xBCLLER.TXT\n")) << text.out;
    EXPECT_TRUE(contains(text.out, "\xE2\x86\x90[2Jecho\n")) << text.out;
    EXPECT_FALSE(contains(text.out, "\x1b")) << "an escape byte reached the output";
    ProcessResult json = vemopkg({"list", scratch.path + "/setup", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(contains(json.out, "\"name\": \"M\xC3\xBCLLER.TXT\"")) << json.out;
}
