// The installer in scripts and CI, run as a process: progress lines and
// JSON objects read back, the log of a killed run read back, --target,
// --keep-installer, --quiet, a reader of the progress that goes away, and
// every option or path that the run refuses before it changes anything.
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace {

// Ends without a newline: on the screen it is the last thing written, while plain progress puts a
// newline behind it.
const char COMPLETE[] = "Installation complete. Type VEMO <\xE2\x94\x80\xE2\x94\x98 to start.";

// The directory is where relative arguments and, without --target, the installation itself start
// from. COMSPEC names the shell for the package's commands; both variables are added to the
// environment inherited from the test runner.
ProcessResult run_in(const std::string &installer, const std::string &directory,
                     const std::vector<std::string> &arguments)
{
    ProcessOptions options;
    options.directory = directory;
    options.environment = {"COMSPEC=/bin/sh", "LANG=C.UTF-8"};
    return run_process(installer, arguments, options);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A last line without a newline still counts as a line, which matters for a log that was cut
    // short. Empty text gives no lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every line of the text as a JSON object; a line that is none fails.
std::vector<nlohmann::json> json_lines(const std::string &text)
{
    std::vector<nlohmann::json> objects;
    for (const std::string &line : lines_of(text)) {
        // With exceptions turned off, a bad line comes back as a discarded value, which is no
        // object. It is still added, so the counts that callers check match the number of lines.
        nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << "not a JSON object: " << line;
        objects.push_back(object);
    }
    return objects;
}

// The lines of each run in the order of their records: writer threads lay
// files down beside the walk.
std::vector<nlohmann::json> by_index(std::vector<nlohmann::json> lines)
{
    // Each pass takes one run: from its start line up to the next start line or the end of the
    // log. A log that two runs appended to is thus sorted run by run and never mixed.
    for (size_t start = 0; start < lines.size();) {
        size_t end = start + 1;
        while (end < lines.size() && lines[end]["event"] != "start")
            end++;
        // The end line carries index 0 and would sort to the front, so it gets a place above any
        // record's. Lines with indexes 2, 1 and end become 1, 2 and end.
        auto place = [](const nlohmann::json &line) { return line["event"] == "end" ? 1 << 30 : line.value("index", 0); };
        // The start line stays where it is, as sorting begins one behind it. Being stable, the
        // sort leaves lines of the same index in the order they were written.
        std::stable_sort(lines.begin() + start + 1, lines.begin() + end,
                         [&](const nlohmann::json &a, const nlohmann::json &b) { return place(a) < place(b); });
        start = end;
    }
    return lines;
}

// An installer beside an empty directory target/ in a fresh scratch
// directory.
struct Fixture {
    ScratchDir scratch;
    std::string root, installer;
    std::string bytes;
    // The installer stands outside root, so a test can tell what was installed from what was there
    // to install it, and reaches its other files with "../". The bytes are kept to prove later
    // that the installer is unchanged, or to put it back after a run has deleted it.
    explicit Fixture(const std::vector<Entry> &package)
    {
        root = scratch.path + "/target";
        installer = scratch.path + "/setup";
        mkdir(root.c_str(), 0755);
        bytes = write_installer(installer, read_stub(), package);
    }
};

// One package with a directory, files, a command and a deletion checks every field of the progress
// objects. Deleting NONE, which does not exist, is no failure: the status is still 0.
TEST(Progress, JsonIsOneObjectARecordInPackageOrderThatACiJobCanRead)
{
    std::string a = pattern_bytes(5000, 3);
    Fixture s({dir_entry("."), file_entry("A.TXT", a), dir_entry("SUB"), file_entry("B.TXT", "bb"),
             exec_entry("echo hi > C"), delete_entry("NONE")});
    ProcessResult result = run_in(s.installer, s.root, {"--progress=json"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<nlohmann::json> objects = json_lines(result.out);
    ASSERT_EQ(objects.size(), 6u) << "one object a record, and nothing else on standard output:\n" << result.out;
    // The kinds in vemopkg list's words; a file named as the records spell
    // its path.
    const char *kinds[] = {"PKG_DIR", "PKG_FILE", "PKG_DIR", "PKG_FILE", "PKG_EXEC", "PKG_DELETE"};
    // B.TXT follows the SUB record, so its name is shown with that directory in front, although
    // the record itself holds just B.TXT.
    const char *names[] = {".", "A.TXT", "SUB", "SUB\\B.TXT", "echo hi > C", "NONE"};
    int64_t done = 0;
    for (size_t i = 0; i < objects.size(); i++) {
        SCOPED_TRACE(i);
        // Indexes count from 1, while the loop counts from 0.
        EXPECT_EQ(objects[i]["index"], i + 1);
        EXPECT_EQ(objects[i]["records"], 6);
        EXPECT_EQ(objects[i]["kind"], kinds[i]);
        EXPECT_EQ(objects[i]["name"], names[i]);
        EXPECT_FALSE(objects[i].contains("skipped"));
        // Six headers and the contents, from the first record to the trailer.
        EXPECT_EQ(objects[i]["bytes_total"], 6 * 26 + 5000 + 2);
        // Only growth is required along the way; the exact sum of 6 * 26 + 5000 + 2 = 5158 is due
        // at the last record.
        EXPECT_GE(objects[i]["bytes_done"].get<int64_t>(), done) << "the bytes done only grow";
        done = objects[i]["bytes_done"];
    }
    EXPECT_EQ(done, 6 * 26 + 5000 + 2);
    EXPECT_EQ(read_file(s.root + "/A.TXT"), a);
    // The file C lies in the root although SUB was the current directory record: commands run in
    // the directory installed into.
    EXPECT_EQ(read_file(s.root + "/C"), "hi\n");
    // A complete run without --target deletes its installer even when that lies outside the
    // directory installed into.
    EXPECT_FALSE(path_exists(s.installer));
}

TEST(Progress, PlainIsALineARecordAndTheCompletionOnALineOfItsOwn)
{
    // An update: the keep section is passed over, and said so.
    Fixture s({keep_entry(), dir_entry("."), file_entry("CONFIG.DAT", "new"), replace_entry(), dir_entry("."),
             file_entry("P.EXE", "p"), dir_entry("PROG"), file_entry("VEMO.EXE", "v")});
    // The operator's file has to be there before the run; in an empty directory the keep section
    // would be installed, not skipped.
    write_file(s.root + "/CONFIG.DAT", "mine");
    ProcessResult result = run_in(s.installer, s.root, {"--progress=plain"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Skipped records and mode switches are numbered like the others, so the count reaches 8/8.
    // The completion line has no number.
    EXPECT_EQ(result.out, std::string("1/8 Keep mode\n2/8 Skipping: .\n3/8 Skipping: CONFIG.DAT\n4/8 Replace mode\n"
                                      "5/8 Creating directory: .\n6/8 Unpacking: P.EXE\n"
                                      "7/8 Creating directory: PROG\n8/8 Unpacking: PROG\\VEMO.EXE\n") +
                              COMPLETE + "\n");
    EXPECT_EQ(read_file(s.root + "/CONFIG.DAT"), "mine");

    // The first run was complete and deleted the installer. write_file creates it anew without the
    // permission to execute, so chmod has to follow.
    write_file(s.installer, s.bytes);
    chmod(s.installer.c_str(), 0755);
    ProcessResult json = run_in(s.installer, s.root, {"--progress=json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<nlohmann::json> objects = json_lines(json.out);
    ASSERT_EQ(objects.size(), 8u);
    EXPECT_EQ(objects[0]["kind"], "PKG_KEEP");
    EXPECT_EQ(objects[0]["name"], "");
    // The field is there only for records passed over; objects[5], from the replace section, must
    // lack it altogether.
    EXPECT_EQ(objects[1]["skipped"], true);
    EXPECT_EQ(objects[2]["skipped"], true);
    EXPECT_FALSE(objects[5].contains("skipped"));
}

// Two runs: one with a failure, which must still be named on standard error, and one without,
// which must be silent on both streams.
TEST(Quiet, SaysNothingOnStandardOutputAndStillNamesFailures)
{
    // NO\SUCH cannot be made because its parent NO does not exist. The message spells the path
    // with a slash, unlike the record.
    Fixture s({dir_entry("."), file_entry("OK.TXT", "ok"), dir_entry("NO\\SUCH"), file_entry("F.TXT", "f")});
    ProcessResult failed = run_in(s.installer, s.root, {"--quiet"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(contains(failed.err, "vemo-install: NO/SUCH: the directory could not be made")) << failed.err;
    // A failure does not undo what was installed before it.
    EXPECT_EQ(read_file(s.root + "/OK.TXT"), "ok");

    Fixture complete({dir_entry("."), file_entry("A.TXT", "a")});
    ProcessResult done = run_in(complete.installer, complete.root, {"--quiet"});
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(read_file(complete.root + "/A.TXT"), "a");
}

// The command in W tells the two runs apart by the file S, which lies beside the target and so is
// no part of the installation. The first run finds no S, makes it and sleeps; the second finds it
// and leaves with status 3.
TEST(Log, AKilledRunsLogShowsHowFarItCameAndTheNextRunAppendsToIt)
{
    // The command waits the first time, and fails at once the second.
    Fixture s({dir_entry("."), file_entry("A.TXT", "a"), file_entry("W", "test -e ../S && exit 3; touch ../S; sleep 5\n"),
               dir_entry("SUB"), file_entry("B.TXT", "b"), exec_entry("sh W"), dir_entry("."),
               file_entry("AFTER.TXT", "x")});
    std::string log = s.scratch.path + "/install.log";
    // Forked by hand because run_process waits for the end of its child, and this one has to be
    // killed halfway.
    pid_t child = fork();
    if (child == 0) {
        int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, 0);
        dup2(quiet, 1);
        dup2(quiet, 2);
        setenv("COMSPEC", "/bin/sh", 1);
        execl(s.installer.c_str(), s.installer.c_str(), "--target", s.root.c_str(), "--log", log.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    // S appears once the command runs, which means that the records before it were dealt with. The
    // wait is at most 2000 times 10 ms, or 20 seconds.
    for (int i = 0; i < 2000 && !path_exists(s.scratch.path + "/S"); i++)
        usleep(10000);
    ASSERT_TRUE(path_exists(s.scratch.path + "/S")) << "the command started";
    // SIGKILL cannot be caught, so the installer has no chance to finish its log. What is read
    // next is what it had written as it went.
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    // The command's own group outlives a SIGKILL; it has nothing left to do.
    std::vector<nlohmann::json> first = by_index(json_lines(read_file(log)));
    // The start line and five records. The command has no line, because it had not ended, and
    // neither has the run.
    ASSERT_EQ(first.size(), 6u) << read_file(log);
    EXPECT_EQ(first[0], nlohmann::json({{"event", "start"}, {"index", 0}, {"installation", "fresh"}}));
    EXPECT_EQ(first[1], nlohmann::json({{"event", "kept"}, {"index", 1}, {"path", "."}}));
    EXPECT_EQ(first[2], nlohmann::json({{"event", "made"}, {"index", 2}, {"path", "A.TXT"}}));
    EXPECT_EQ(first[3], nlohmann::json({{"event", "made"}, {"index", 3}, {"path", "W"}}));
    EXPECT_EQ(first[4], nlohmann::json({{"event", "made"}, {"index", 4}, {"path", "SUB"}}));
    EXPECT_EQ(first[5], nlohmann::json({{"event", "made"}, {"index", 5}, {"path", "SUB/B.TXT"}}));

    // Both paths are relative to the scratch directory, so this also shows that the log's path is
    // not taken from inside the target.
    ProcessResult second = run_in(s.installer, s.scratch.path, {"--target", "target", "--log", "install.log"});
    EXPECT_EQ(second.status, 0) << second.err;
    std::vector<nlohmann::json> all = by_index(json_lines(read_file(log)));
    // Six old lines and ten new ones: start, eight records and end. Record n of the second run is
    // therefore at all[6 + n].
    ASSERT_EQ(all.size(), 16u) << read_file(log);
    EXPECT_EQ(all[6], nlohmann::json({{"event", "start"}, {"index", 0}, {"installation", "fresh"}}))
        << "the marker of the killed run makes this one fresh; the log is appended to";
    EXPECT_EQ(all[8], nlohmann::json({{"event", "replaced"}, {"index", 2}, {"path", "A.TXT"}}));
    EXPECT_EQ(all[9]["event"], "replaced");
    EXPECT_EQ(all[10], nlohmann::json({{"event", "kept"}, {"index", 4}, {"path", "SUB"}}))
        << "SUB was there: nothing was made of it";
    EXPECT_EQ(all[11], nlohmann::json({{"event", "replaced"}, {"index", 5}, {"path", "SUB/B.TXT"}}));
    // The command's status 3 is logged but does not fail the run, which goes on to AFTER.TXT and
    // returns 0.
    EXPECT_EQ(all[12], nlohmann::json({{"event", "ran"}, {"index", 6}, {"command", "sh W"}, {"exit_status", 3}}));
    EXPECT_EQ(all[13], nlohmann::json({{"event", "kept"}, {"index", 7}, {"path", "."}}));
    EXPECT_EQ(all[14], nlohmann::json({{"event", "made"}, {"index", 8}, {"path", "AFTER.TXT"}}));
    EXPECT_EQ(all[15], nlohmann::json({{"event", "end"}, {"index", 0}, {"installer", "kept"}, {"exit_status", 0}}))
        << "installed elsewhere, the installer stays";
}

// Start, four records and end make six lines. They are read without by_index, since the package
// has no file that a writer thread could lay down out of order.
TEST(Log, NamesEachFailureWithItsCauseAndEndsWithTheStatus)
{
    Fixture s({dir_entry("."), dir_entry("NO\\SUCH"), dir_entry(".."), delete_entry("RO.TXT")});
    write_file(s.root + "/RO.TXT", "kept");
    // Unlinking needs write permission on the directory and not on the file, so the mode alone
    // would not save RO.TXT; the installer has to respect it.
    chmod((s.root + "/RO.TXT").c_str(), 0444);
    // The log goes one level up because a log inside the directory installed into is refused.
    ProcessResult result = run_in(s.installer, s.root, {"--quiet", "--log", "../log"});
    EXPECT_EQ(result.status, 1);
    std::vector<nlohmann::json> lines = json_lines(read_file(s.scratch.path + "/log"));
    ASSERT_EQ(lines.size(), 6u) << read_file(s.scratch.path + "/log");
    EXPECT_EQ(lines[2], nlohmann::json({{"event", "failed"},
                                        {"index", 2},
                                        {"path", "NO/SUCH"},
                                        {"cause", "the directory could not be made: No such file or directory"}}));
    // A path that leads out of the target fails on its own; the record after it is still carried
    // out.
    EXPECT_EQ(lines[3]["path"], "..");
    EXPECT_TRUE(contains(lines[3]["cause"], "refused: the path leaves")) << lines[3];
    EXPECT_EQ(read_file(s.root + "/RO.TXT"), "kept") << "a read-only file that the package deletes is kept";
    EXPECT_EQ(lines[4], nlohmann::json({{"event", "kept"}, {"index", 4}, {"path", "RO.TXT"}, {"cause", "Permission denied"}}))
        << "not a failure, but the log says why it stays";
    // A run with failures keeps its installer, so that it can be run again.
    EXPECT_EQ(lines[5], nlohmann::json({{"event", "end"}, {"index", 0}, {"installer", "kept"}, {"exit_status", 1}}));
}

// Each record is set up to end in a different way: skipped, kept, replaced, deleted, absent or
// run. The files written before the run decide which.
TEST(Log, TellsWhatCameOfEveryRecordOfAnUpdate)
{
    Fixture s({keep_entry(), dir_entry("."), file_entry("CONFIG.DAT", "new"), touch_entry("EMPTY.TXT"), replace_entry(),
               dir_entry("."), dir_entry("SUB"), file_entry("B.TXT", "b"), dir_entry("."), delete_entry("GONE.TXT"),
               delete_entry("NONE.TXT"), delete_entry("NO\\SUCH.TXT"), exec_entry("exit 3"), kind_entry(3)});
    write_file(s.root + "/CONFIG.DAT", "operator's");
    mkdir((s.root + "/SUB").c_str(), 0755);
    write_file(s.root + "/SUB/B.TXT", "old");
    write_file(s.root + "/GONE.TXT", "old");
    ProcessResult result = run_in(s.installer, s.root, {"--quiet", "--log", "../log"});
    EXPECT_EQ(result.status, 0) << result.err;
    using json = nlohmann::json;
    const std::string absent = "No such file or directory";
    // Fifteen lines for fourteen records: start, the records 1 to 13 and end. The last record,
    // made by kind_entry(3), leaves no line. A deletion counts as absent, with the same cause,
    // whether the file or its whole directory is missing, and neither that nor the command's
    // status 3 fails the run.
    std::vector<json> expected = {
        {{"event", "start"}, {"index", 0}, {"installation", "update"}},
        {{"event", "mode"}, {"index", 1}, {"mode", "keep"}},
        {{"event", "skipped"}, {"index", 2}, {"path", "."}},
        {{"event", "skipped"}, {"index", 3}, {"path", "CONFIG.DAT"}},
        {{"event", "skipped"}, {"index", 4}, {"path", "EMPTY.TXT"}},
        {{"event", "mode"}, {"index", 5}, {"mode", "replace"}},
        {{"event", "kept"}, {"index", 6}, {"path", "."}},
        {{"event", "kept"}, {"index", 7}, {"path", "SUB"}},
        {{"event", "replaced"}, {"index", 8}, {"path", "SUB/B.TXT"}},
        {{"event", "kept"}, {"index", 9}, {"path", "."}},
        {{"event", "deleted"}, {"index", 10}, {"path", "GONE.TXT"}},
        {{"event", "absent"}, {"index", 11}, {"path", "NONE.TXT"}, {"cause", absent}},
        {{"event", "absent"}, {"index", 12}, {"path", "NO/SUCH.TXT"}, {"cause", absent}},
        {{"event", "ran"}, {"index", 13}, {"command", "exit 3"}, {"exit_status", 3}},
        {{"event", "end"}, {"index", 0}, {"installer", "deleted"}, {"exit_status", 0}},
    };
    std::vector<json> lines = by_index(json_lines(read_file(s.scratch.path + "/log")));
    ASSERT_EQ(lines.size(), expected.size()) << read_file(s.scratch.path + "/log");
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(lines[i], expected[i]);
    EXPECT_EQ(read_file(s.root + "/CONFIG.DAT"), "operator's");
}

// A full disk holds what the log had; the run goes on and says why the
// log stops.
TEST(Log, ALogOnAFullDiskStopsWithTheCauseOnStandardErrorAndTheRunGoesOn)
{
    // Mounting is a right of root; where it is missing or the mount fails, the test is skipped and
    // not failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    ScratchDir disk;
    std::string mount = "mount -t tmpfs -o size=4k tmpfs '" + disk.path + "' 2>/dev/null";
    if (system(mount.c_str()) != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    std::vector<Entry> package = {dir_entry(".")};
    // The log would take 103 lines: start, 101 records and end. To fit into 4096 bytes they would
    // have to be shorter than 40 bytes each, so the disk fills up during the run.
    for (int i = 0; i < 100; i++)
        package.push_back(file_entry("FILE" + std::to_string(i) + ".TXT", "x"));
    Fixture s(package);
    ProcessResult result = run_in(s.installer, s.root, {"--quiet", "--log", disk.path + "/log"});
    // Read before the unmount, which throws the contents away. The unmount in turn has to come
    // before the end of the test, since the destructor of disk cannot remove a directory that is
    // still a mount point.
    std::string log = read_file(disk.path + "/log");
    (void)system(("umount '" + disk.path + "'").c_str());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "vemo-install: the log could not be written on: No space left on device; the run goes on without it\n");
    // All 100 files are there; the "." record adds no entry of its own.
    EXPECT_EQ(list_tree(s.root).size(), 100u);
    std::vector<std::string> lines = lines_of(log);
    // Also guards pop_back, which must not be called on an empty vector.
    ASSERT_GT(lines.size(), 10u);
    // Only the line that the disk took in part is cut.
    lines.pop_back();
    for (const std::string &line : lines)
        EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
}

// A package command writes for the user; a script reads only the run's own
// lines on standard output.
TEST(CommandOutput, GoesToStandardErrorWhenStandardOutputIsForAScript)
{
    // The command writes one line to each stream. Both must arrive on standard error, in order and
    // with nothing beside them, so the whole of it is compared.
    for (const char *mode : {"--progress=json", "--progress=plain", "--quiet"}) {
        SCOPED_TRACE(mode);
        Fixture s({dir_entry("."), file_entry("C", "echo from-command; echo to-error >&2\n"), exec_entry("sh C")});
        ProcessResult result = run_in(s.installer, s.root, {mode});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(contains(result.out, "from-command")) << result.out;
        EXPECT_EQ(result.err, "from-command\nto-error\n");
        if (std::string(mode) == "--progress=json") {
            // One object for each of the three records, so the command's own line has not slipped
            // in between.
            EXPECT_EQ(json_lines(result.out).size(), 3u);
        }
    }
    Fixture s({dir_entry("."), exec_entry("echo command")});
    // Without any of these options standard output is meant for a person, and the command's text
    // belongs there.
    ProcessResult screen = run_in(s.installer, s.root, {});
    EXPECT_TRUE(contains(screen.out, "command\n")) << "with the screen it stays on standard output";
}

// With --target the installer goes only when it lies in the very directory installed into. The
// blocks try a directory that is made, one that exists, and the installer's own.
TEST(Target, InstallsIntoAFreshOrAnExistingDirectoryAndDeletesOnlyAnInstallerThere)
{
    std::vector<Entry> package = {dir_entry("."), file_entry("A.TXT", "a"), exec_entry("pwd > WHERE")};
    {
        SCOPED_TRACE("a fresh directory, made; the installer beside it stays");
        Fixture s(package);
        ProcessResult result = run_in(s.installer, s.scratch.path, {"--target", "new/", "--quiet"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(s.scratch.path + "/new/A.TXT"), "a");
        // pwd wrote this, so the commands run in the new directory and not in the one the
        // installer was started from.
        EXPECT_EQ(read_file(s.scratch.path + "/new/WHERE"), s.scratch.path + "/new\n") << "commands run there";
        EXPECT_EQ(read_file(s.installer), s.bytes);
        // The fixture's target/ was not named, so it stays empty.
        EXPECT_EQ(list_tree(s.root), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("an existing directory, its own files left alone");
        Fixture s(package);
        write_file(s.root + "/OWN.TXT", "own");
        // Started from the root of the file system with an absolute path: neither the current
        // directory nor the installer's place may matter.
        ProcessResult result = run_in(s.installer, "/", {"--target", s.root});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(list_tree(s.root), (std::vector<std::string>{"A.TXT", "OWN.TXT", "WHERE"}));
        EXPECT_TRUE(path_exists(s.installer));
    }
    {
        SCOPED_TRACE("the installer's own directory: it goes, as without --target");
        Fixture s(package);
        // Seen from target/, ".." is the scratch directory, where the installer lies.
        ProcessResult result = run_in(s.installer, s.root, {"--target", ".."});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(s.scratch.path + "/A.TXT"), "a");
        EXPECT_FALSE(path_exists(s.installer));
    }
}

TEST(KeepInstaller, KeepsTheInstallerOfACompleteRun)
{
    Fixture s({dir_entry("."), file_entry("A.TXT", "a")});
    // A second installer is put into the target itself, where a run would normally delete it. The
    // fixture's own, one level up, is not run.
    write_installer(s.root + "/setup", read_stub(), {dir_entry("."), file_entry("A.TXT", "a")});
    ProcessResult result = run_in("./setup", s.root, {"--keep-installer"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Compared whole: when output is captured and no option is given, the completion line is all
    // that is written.
    EXPECT_EQ(result.out, COMPLETE);
    EXPECT_TRUE(path_exists(s.root + "/setup"));
    EXPECT_EQ(read_file(s.root + "/A.TXT"), "a");
}

// A path on the command line that cannot be used: refused with 5, the cause
// named, nothing changed.
struct Refusal {
    const char *title;
    // Puts the obstacle in place and returns the arguments that run into it. It gets the fixture
    // because the paths differ for each one.
    std::function<std::vector<std::string>(const Fixture &)> prepare;  // the arguments
    // Only a part of the expected message, so cases whose cause is worded differently between C
    // libraries can stop before it.
    std::string err;
};

void give_away(const std::string &path)
{
    unsigned uid, gid;
    unprivileged_ids(&uid, &gid);
    // lchown changes the link itself; chown would follow it and hand over the target instead.
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0);
}

TEST(Refused, APathThatCannotBeUsedChangesNothing)
{
    // Relative paths in the arguments start from target/, where the installer is run, so "../"
    // reaches the scratch directory.
    std::vector<Refusal> refusals = {
        {"--target naming a file",
         [](const Fixture &s) {
             write_file(s.scratch.path + "/file", "f");
             return std::vector<std::string>{"--target", "../file"};
         },
         "vemo-install: ../file: it cannot be installed into; Not a directory; nothing was installed.\n"},
        {"--target whose parent is missing",
         [](const Fixture &) { return std::vector<std::string>{"--target", "missing/new"}; },
         "vemo-install: missing/new: it cannot be installed into; No such file or directory; nothing was installed.\n"},
        {"--target a link that another user made",
         [](const Fixture &s) {
             // The directory behind the link exists and is open to all, so the owner of the link
             // is the only reason left to refuse it.
             mkdir((s.scratch.path + "/theirs").c_str(), 0777);
             symlink("../theirs", (s.root + "/link").c_str());
             give_away(s.root + "/link");
             return std::vector<std::string>{"--target", "link"};
         },
         // The cause in the C library's words: musl's and glibc's differ.
         "vemo-install: link: it cannot be installed into; "},
        {"--log in the directory installed into",
         [](const Fixture &) { return std::vector<std::string>{"--log", "CONFIG.DAT"}; },
         "vemo-install: CONFIG.DAT: the log cannot be written; it lies in the directory installed into; nothing was "
         "installed.\n"},
        {"--log below the directory installed into",
         [](const Fixture &s) {
             // The directory exists, so the log could well be created there; it is refused for
             // where it lies.
             mkdir((s.root + "/DATA").c_str(), 0755);
             return std::vector<std::string>{"--log", "DATA/log"};
         },
         "vemo-install: DATA/log: the log cannot be written; it lies in the directory installed into; nothing was "
         "installed.\n"},
        {"--log the installer itself, which it would lose its trailer to",
         [](const Fixture &s) { return std::vector<std::string>{"--log", s.installer}; }, "; Text file busy;"},
        {"--log a FIFO that nobody reads, which would hold the run",
         [](const Fixture &s) {
             // Opening a FIFO for writing waits for a reader unless the open is nonblocking, in
             // which case it fails with the cause expected here.
             mkfifo((s.scratch.path + "/fifo").c_str(), 0666);
             return std::vector<std::string>{"--log", "../fifo"};
         },
         "vemo-install: ../fifo: the log cannot be written; No such device or address; nothing was installed.\n"},
        {"--log a directory",
         [](const Fixture &s) {
             mkdir((s.scratch.path + "/logs").c_str(), 0755);
             return std::vector<std::string>{"--log", "../logs"};
         },
         "vemo-install: ../logs: the log cannot be written; Is a directory; nothing was installed.\n"},
        {"--target made, for a log that lies in it",
         [](const Fixture &) { return std::vector<std::string>{"--target", "../new", "--log", "../new/log"}; },
         "vemo-install: ../new/log: the log cannot be written; it lies in the directory installed into; nothing was "
         "installed.\n"},
        {"--target made, and a log that nobody reads",
         [](const Fixture &s) {
             // The target is fine and the log is not. The listing taken before the run has no
             // new/, so a directory made for this run must be gone again.
             mkfifo((s.scratch.path + "/fifo").c_str(), 0666);
             return std::vector<std::string>{"--target", "../new", "--log", "../fifo"};
         },
         "vemo-install: ../fifo: the log cannot be written; No such device or address; nothing was installed.\n"},
        {"--log a link that another user made",
         [](const Fixture &s) {
             // The link leads to an existing file that could be written, which leaves the link's
             // owner as the reason to refuse.
             write_file(s.scratch.path + "/victim", "theirs");
             symlink("victim", (s.scratch.path + "/log").c_str());
             give_away(s.scratch.path + "/log");
             return std::vector<std::string>{"--log", "../log"};
         },
         "vemo-install: ../log: the log cannot be written; "},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.title);
        Fixture s({dir_entry("."), file_entry("CONFIG.DAT", "c")});
        // Prepared before the listing is taken, so the obstacles themselves are in both lists and
        // only the run's doing would show as a difference.
        std::vector<std::string> arguments = r.prepare(s);
        std::vector<std::string> before = list_tree(s.scratch.path);
        ProcessResult result = run_in(s.installer, s.root, arguments);
        EXPECT_EQ(result.status, 5);
        EXPECT_TRUE(contains(result.err, r.err)) << result.err;
        EXPECT_EQ(result.out, "");
        // The listing compares names; the installer's contents are compared separately below.
        EXPECT_EQ(list_tree(s.scratch.path), before) << "nothing was made or changed";
        EXPECT_EQ(read_file(s.installer), s.bytes);
    }
}

// Covers both kinds of target: one that the run would have to make and must not leave behind, and
// one that was there and must not be removed.
TEST(Refused, ADamagedInstallerLeavesNoDirectoryThatTargetMade)
{
    Fixture s({dir_entry("."), file_entry("A.TXT", "a")});
    std::string damaged = s.bytes;
    // XOR with a value other than zero is certain to change the byte, and the length stays as it
    // was. write_file then truncates the existing file, which keeps its permission to execute.
    damaged[damaged.size() - 30] ^= 0x55;
    write_file(s.installer, damaged);
    ProcessResult result = run_in(s.installer, s.scratch.path, {"--target", "new", "--quiet"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_FALSE(path_exists(s.scratch.path + "/new")) << "a refused start leaves nothing";
    EXPECT_EQ(list_tree(s.root), std::vector<std::string>{}) << "a directory that was there stays";
    // The same refusal with a directory that already exists: status 2 again, but this one is not
    // the run's to remove.
    EXPECT_EQ(run_in(s.installer, s.scratch.path, {"--target", "target"}).status, 2);
    EXPECT_TRUE(path_exists(s.root));
}

TEST(Refused, ATargetMadeThatCannotBeEnteredGoesAgain)
{
    Fixture s({dir_entry("."), file_entry("A.TXT", "a")});
    // mkdtemp makes the directory for its owner alone, and the unprivileged run has to pass
    // through it to reach the installer and target/.
    chmod(s.scratch.path.c_str(), 0755);
    // The run must be able to make new in here; what should fail is entering it afterwards.
    give_away(s.root);
    // Made with no permission bits, the directory cannot be entered by an
    // ordinary user.
    mode_t previous = umask(0777);
    ProcessOptions options;
    options.directory = s.root;
    options.unprivileged = true;
    ProcessResult result = run_process(s.installer, {"--target", "new"}, options);
    // The mask belongs to the whole process. It is put back at once, so that files made by later
    // tests get their usual permissions.
    umask(previous);
    EXPECT_EQ(result.status, 5);
    EXPECT_TRUE(contains(result.err, "vemo-install: new: it cannot be installed into; Permission denied")) << result.err;
    EXPECT_EQ(list_tree(s.root), std::vector<std::string>{}) << "nothing was made";
}

// What the command line names is shown as every name is: a control byte
// never reaches the terminal.
TEST(Refused, NamesPathsAndTheProgramWithoutPassingAControlByte)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string argv0;
        int status;
    };
    // The first two put control bytes into a path and end with status 5. The third puts them into
    // the program's own name through argv0, with an unknown option to bring up the usage.
    std::vector<Case> cases = {
        {{"--target", "no\x1b[2J/such\nline\xff"}, "", 5},
        {{"--log", "no/such\x1b]0;title\x07"}, "", 5},
        {{"--yes"}, "set\x1b[31mup\r", 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        Fixture s({dir_entry("."), file_entry("A.TXT", "a")});
        ProcessOptions options;
        options.directory = s.root;
        options.environment = {"LANG=C.UTF-8"};
        options.argv0 = c.argv0;
        ProcessResult result = run_process(s.installer, c.arguments, options);
        EXPECT_EQ(result.status, c.status) << result.err;
        // The cast matters where char is signed: bytes from 0x80 on would be negative there and
        // fail the comparison. Only the newline is allowed below 0x20.
        for (char byte : result.err)
            EXPECT_TRUE(byte == '\n' || (unsigned char)byte >= 0x20) << "byte " << (int)(unsigned char)byte << " in "
                                                                        << result.err;
        if (c.status == 5) {
            // Exactly one newline, the one that ends the message: the newline inside the first
            // path must not come through and break it into two lines.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
        // A refused start makes nothing, neither a target nor a log.
        EXPECT_EQ(list_tree(s.scratch.path), (std::vector<std::string>{"setup", "target/"}));
    }
}

// Each line is wrong in one way: options that exclude each other, in either order, an option given
// twice, an unknown, missing or empty value, an installing option beside --check, --list or
// --help, or no known option at all.
TEST(Refused, OptionsThatContradictOrAreNoneAreTheUsageAndStatus64)
{
    std::vector<std::vector<std::string>> lines = {
        {"--quiet", "--progress=json"},        {"--progress=plain", "--quiet"},
        {"--progress=plain", "--progress=json"}, {"--progress=xml"},
        {"--progress"},                        {"--target", "a", "--target", "b"},
        {"--log", "a", "--log", "b"},          {"--keep-installer", "--keep-installer"},
        {"--target"},                          {"--log", ""},
        {"--check", "--quiet"},                {"--target", "x", "--list"},
        {"--help", "--keep-installer"},        {"--yes"},
    };
    for (const std::vector<std::string> &arguments : lines) {
        // Some lines have a single argument, so the second is looked at only when there is one.
        SCOPED_TRACE(arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : ""));
        Fixture s({dir_entry("."), file_entry("A.TXT", "a")});
        ProcessResult result = run_in(s.installer, s.root, arguments);
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(contains(result.err, "Usage: ")) << result.err;
        // Lines such as --target x with --list name a directory that would have been made; the
        // unchanged listing shows that the options are judged before anything is done.
        EXPECT_EQ(list_tree(s.scratch.path), (std::vector<std::string>{"setup", "target/"}));
    }
}

TEST(Help, SaysThatTheInstallerNeverAsksAndListsEveryExitStatus)
{
    Fixture s({dir_entry(".")});
    // The help is an answer that was asked for, so it goes to standard output with status 0, while
    // the usage after a wrong option goes to standard error with 64.
    ProcessResult result = run_in(s.installer, s.root, {"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(contains(result.out, "Never asks (no --yes)")) << result.out;
    // Each status of the README's table.
    for (const char *status : {"0 complete", "1 items failed", "2 damaged", "3 no disk space", "4 another installer",
                               "5 DIR or FILE", "64 bad options", "130 interrupted", "255 unreadable"})
        EXPECT_TRUE(contains(result.out, status)) << status << " in\n" << result.out;
}

TEST(LostOutput, AProgressReaderOrALogThatGoesAwayStopsThatOutputAndTheRunGoesOnAndSaysSo)
{
    std::vector<Entry> package = {dir_entry("."), file_entry("A.TXT", "a"), file_entry("B.TXT", "b")};
    {
        Fixture s(package);
        // Standard output a pipe whose reader is gone.
        ProcessOptions options;
        options.directory = s.root;
        // Writing to such a pipe raises SIGPIPE, which by default ends the program and would give
        // status 128 + 13 = 141. Status 0 shows that the run survives it.
        options.output_reader_gone = true;
        ProcessResult result = run_process(s.installer, {"--progress=json"}, options);
        EXPECT_EQ(result.status, 0) << "the installation is complete; only its progress was lost";
        // The whole of standard error is compared, so the loss is reported once and not again for
        // every later record.
        EXPECT_EQ(result.err,
                  "vemo-install: the progress could not be written on: Broken pipe; the run goes on without it\n");
        EXPECT_EQ(list_tree(s.root), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    }
    {
        Fixture s(package);
        // On Linux /dev/full opens normally and fails each write as a full disk does. The log
        // therefore passes the check at the start, which would give status 5, and is lost only
        // during the run.
        ProcessResult result = run_in(s.installer, s.root, {"--quiet", "--log", "/dev/full"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err,
                  "vemo-install: the log could not be written on: No space left on device; the run goes on without it\n");
        EXPECT_EQ(list_tree(s.root), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    }
}

}  // namespace
