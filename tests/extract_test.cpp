// The install run in-process over real files in a fresh directory: one table
// of record, mode and installation cases, with what the screen was asked to
// show.
#include "installer/install_state.h"
#include "platform/platform.h"
#include "recording_screen.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fills the installer ahead of its first record. Redraw positions are offsets in the whole
// installer file, so with this stub the package's own bytes start counting at 200.
const std::string STUB(200, 'S');
const long long OLD_STAMP = 1000000000;  // 2001, far from any package stamp

// A file in the directory before the run.
struct Existing {
    // Relative to the run's directory and written with '/', where package records use a backslash.
    // A path such as SUB/X.TXT needs SUB in dirs_before, because only the file itself is created
    // here.
    std::string path;
    std::string content;
    // Turned into mode 0444 after the file is written and stamped.
    bool read_only;
};

// What a path must be after the run.
struct Expected {
    // Also relative to the run's directory with '/': the record A\B followed by F.TXT is looked
    // for as A/B/F.TXT.
    std::string path;
    bool present;
    std::string content;
    long long stamp;  // seconds, 0: not checked
    // Compared with the owner's write bit alone. Replacing a read-only file must leave a writable
    // one, so the default holds there too; only files that are kept or that resist deletion set it
    // to false.
    bool writable = true;
};

// One row of the table: the tree before the run, the records to run over it, and the tree, status
// lines and redraws that must come of it. Paths in after that are not listed go unchecked, so a
// row has to name whatever it cares about, including what must be absent.
struct Case {
    const char *title;
    std::vector<Existing> before;
    std::vector<std::string> dirs_before;
    std::vector<Entry> package;
    std::vector<Expected> after;
    // The whole list is compared, in order. Directories, files and commands announce themselves;
    // the rows with mode, touch and delete records show that those add no line. A record that is
    // refused or fails may still be announced, as the line for ..\OUT shows.
    std::vector<std::string> statuses;
    // A step counts the bytes passed since the redraw before it, record headers included, at 26
    // bytes a header. Keep, directory and file records with the 6 bytes of "theirs" give 3 * 26 +
    // 6 = 84.
    std::vector<int64_t> read_sizes;  // bytes between successive redraws; empty: none
    // Zero expects EXIT_COMPLETE and a deleted installer; any other number expects EXIT_INCOMPLETE
    // and an installer that is still there.
    int64_t failures;
};

// Rows that give their entries no date and time expect plain stamp(), so these defaults have to
// equal the ones file_entry and touch_entry use.
long long stamp(unsigned date = 0x1C28, unsigned time = 0x1440) { return dos_stamp_seconds(date, time); }

// A row's position here becomes its number in the test name, so a row put in the middle renames
// the tests of the rows after it.
std::vector<Case> cases()
{
    // Two full chunks and a rest: 2 * 12574 + 4852 = 30000, which gives three redraws.
    const std::string thirty = pattern_bytes(30000, 3);
    // Ends exactly on a chunk. The walk then makes one more step that finds no bytes, and its
    // redraw at an unmoved position is the 0 in that row's read_sizes.
    const std::string chunk = pattern_bytes(12574, 4);
    // The update row shows how skipping looks from outside. CONFIG.DAT, though empty, makes the
    // run an update, so records between keep and replace lay nothing down but still move the bar:
    // 52 for the keep and directory headers, 27 for USER.DAT's header and its one byte, then six
    // headers and one byte, 157, up to the end of P.EXE. Deletion and command in that section
    // still take effect.
    return {
        {"replace mode lays down a file in the current directory",
         {}, {}, {dir_entry("."), file_entry("A.TXT", "hello\r\n")},
         {{"A.TXT", true, "hello\r\n", stamp()}},
         {"Creating directory: .", "Unpacking: A.TXT"}, {59}, 0},
        {"keep mode keeps an existing file with content, unstamped and untouched",
         {{"A.TXT", "mine", true}}, {}, {keep_entry(), dir_entry("."), file_entry("A.TXT", "theirs")},
         {{"A.TXT", true, "mine", OLD_STAMP, false}},
         {"Creating directory: .", "Unpacking: A.TXT"}, {84}, 0},
        {"keep mode fills an existing empty file",
         {{"A.TXT", "", false}}, {}, {keep_entry(), dir_entry("."), file_entry("A.TXT", "theirs")},
         {{"A.TXT", true, "theirs", stamp()}}, {"Creating directory: .", "Unpacking: A.TXT"}, {84}, 0},
        {"keep mode creates a missing file",
         {}, {}, {keep_entry(), dir_entry("."), file_entry("A.TXT", "theirs")},
         {{"A.TXT", true, "theirs", stamp()}}, {"Creating directory: .", "Unpacking: A.TXT"}, {84}, 0},
        {"replace mode overwrites a read-only file",
         {{"A.TXT", "old content", true}}, {}, {dir_entry("."), file_entry("A.TXT", "new")},
         {{"A.TXT", true, "new", stamp()}}, {"Creating directory: .", "Unpacking: A.TXT"}, {55}, 0},
        {"update installation skips the keep section but deletes and runs",
         {{"CONFIG.DAT", "", false}, {"OLD.TXT", "x", false}}, {},
         {keep_entry(), dir_entry("DATA"), file_entry("USER.DAT", "u"), touch_entry("T"),
          delete_entry("OLD.TXT"), exec_entry("true"), replace_entry(), dir_entry("."), file_entry("P.EXE", "p")},
         {{"DATA", false, "", 0}, {"USER.DAT", false, "", 0}, {"T", false, "", 0}, {"OLD.TXT", false, "", 0},
          {"P.EXE", true, "p", stamp()}},
         {"Executing: true", "Creating directory: .", "Unpacking: P.EXE"}, {52, 27, 26 * 6 + 1}, 0},
        {"a content of 0 bytes empties a file and redraws once",
         {{"A.TXT", "old", false}}, {}, {dir_entry("."), file_entry("A.TXT", "")},
         {{"A.TXT", true, "", stamp()}}, {"Creating directory: .", "Unpacking: A.TXT"}, {52}, 0},
        {"a content of one whole chunk reads 12574 bytes, then none",
         {}, {}, {dir_entry("."), file_entry("C.BIN", chunk)},
         {{"C.BIN", true, chunk, stamp()}}, {"Creating directory: .", "Unpacking: C.BIN"}, {52 + 12574, 0}, 0},
        {"a content of 30000 bytes reads 12574, 12574 and 4852",
         {}, {}, {dir_entry("."), file_entry("T.BIN", thirty)},
         {{"T.BIN", true, thirty, stamp()}}, {"Creating directory: .", "Unpacking: T.BIN"},
         {52 + 12574, 12574, 4852}, 0},
        {"touch keeps an existing file's content and stamps it",
         {{"T.LOG", "log", false}}, {}, {keep_entry(), dir_entry("."), touch_entry("T.LOG", 0x2021, 0x5000)},
         {{"T.LOG", true, "log", stamp(0x2021, 0x5000)}}, {"Creating directory: ."}, {}, 0},
        {"touch creates a missing file empty",
         {}, {}, {dir_entry("."), touch_entry("NEW.LOG")}, {{"NEW.LOG", true, "", stamp()}},
         {"Creating directory: ."}, {}, 0},
        {"delete counts from the current directory, not the target directory",
         {{"X.TXT", "top", false}, {"SUB/X.TXT", "sub", false}}, {"SUB"}, {dir_entry("SUB"), delete_entry("X.TXT")},
         {{"X.TXT", false, "", 0}, {"SUB/X.TXT", true, "sub", 0}}, {"Creating directory: SUB"}, {}, 0},
        {"delete leaves a read-only file",
         {{"X.TXT", "top", true}}, {}, {delete_entry("X.TXT")}, {{"X.TXT", true, "top", 0, false}}, {}, {}, 0},
        {"a two-level directory with a missing parent is not made and its files are dropped",
         {}, {}, {dir_entry("A\\B"), file_entry("F.TXT", "lost")},
         {{"A", false, "", 0}, {"F.TXT", false, "", 0}}, {"Creating directory: A\\B", "Unpacking: F.TXT"}, {56}, 2},
        {"a two-level directory under its parent",
         {}, {}, {dir_entry("A"), dir_entry("A\\B"), file_entry("F.TXT", "found")},
         {{"A/B/F.TXT", true, "found", stamp()}},
         {"Creating directory: A", "Creating directory: A\\B", "Unpacking: F.TXT"}, {26 * 2 + 26 + 5}, 0},
        {"kinds not in use are consumed whole",
         {}, {}, {kind_entry(0), kind_entry(1), dir_entry("."), kind_entry(3), kind_entry(10), file_entry("K", "k")},
         {{"K", true, "k", stamp()}}, {"Creating directory: .", "Unpacking: K"}, {26 * 6 + 1}, 0},
        {"a 13-character directory path is used whole",
         {}, {"ABCDEFGH"}, {dir_entry("ABCDEFGH\\IJKL"), file_entry("F", "f")},
         {{"ABCDEFGH/IJKL/F", true, "f", stamp()}}, {"Creating directory: ABCDEFGH\\IJKL", "Unpacking: F"}, {53}, 0},
        {"mode records that change nothing",
         {{"A", "mine", false}}, {}, {replace_entry(), keep_entry(), keep_entry(), dir_entry("."), file_entry("A", "new")},
         {{"A", true, "mine", OLD_STAMP}}, {"Creating directory: .", "Unpacking: A"}, {26 * 5 + 3}, 0},
        {"a file before any directory is refused and passed over",
         {}, {}, {file_entry("A", "aaa"), dir_entry("."), file_entry("B", "b")},
         {{"A", false, "", 0}, {"B", true, "b", stamp()}}, {"Unpacking: A", "Creating directory: .", "Unpacking: B"},
         {29, 27 + 26}, 1},
        {"paths that leave the current directory are refused",
         {}, {}, {dir_entry("..\\OUT"), file_entry("F", "f"), dir_entry("."), file_entry("..\\G", "g"),
                  touch_entry("..\\T"), delete_entry("..\\D")},
         {{"F", false, "", 0}, {"G", false, "", 0}},
         {"Creating directory: ..\\OUT", "Unpacking: F", "Creating directory: .", "Unpacking: ..\\G"}, {53, 53}, 5},
    };
}

// GoogleTest finds this overload through the argument's namespace and prints the title when a row
// fails; without it the struct would be dumped as raw bytes. It has to stay in the same namespace
// as Case.
void PrintTo(const Case &c, std::ostream *out) { *out << c.title; }

// Each case with the walk alone, and with four file writer threads.
class ExtractTable : public ::testing::TestWithParam<std::tuple<Case, int>> {};

// Builds the starting tree, runs the installer inside it, then checks exit status, tree, status
// lines and redraws in turn. The thread count is the second half of the parameter, and 1 means the
// walk alone.
TEST_P(ExtractTable, DoesWhatTheRecordsSay)
{
    const Case &c = std::get<0>(GetParam());
    ThreadsForRuns threads(std::get<1>(GetParam()));
    ScratchDir scratch;
    // The target lies one level below the scratch directory, so a path such as ..\OUT would still
    // end inside scratch if it were followed, and the installer beside it is not part of the tree
    // under test.
    std::string root = scratch.path + "/target";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // Directories come first because an existing file may lie in one of them, as SUB/X.TXT does.
    for (const std::string &d : c.dirs_before)
        ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
    for (const Existing &e : c.before) {
        std::string path = root + "/" + e.path;
        // The order matters: writing sets the modification time to now, so the stamp follows the
        // write, and write permission goes last because a read-only file could not be written.
        write_file(path, e.content);
        // Access and modification time in seconds and nanoseconds. A kept file must still show
        // OLD_STAMP afterwards, which tells it from one that was rewritten with the same bytes or
        // merely stamped.
        struct timespec times[2] = {{OLD_STAMP, 0}, {OLD_STAMP, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (e.read_only)
            chmod(path.c_str(), 0444);
    }
    std::string installer = scratch.path + "/installer";
    write_installer(installer, STUB, c.package);

    // The recorded events are shared by all tests in the program, so they are emptied before the
    // run; events of an earlier run would be counted as this one's.
    screen_events.clear();
    int status;
    {
        // The package's paths count from the current directory, so the run has to happen inside
        // root. The block confines that to the call.
        InsideDir inside(root);
        status = run_install(installer.c_str());
    }
    EXPECT_EQ(status, c.failures ? EXIT_INCOMPLETE : EXIT_COMPLETE);
    // Both directions are checked: a complete run must remove its installer, and a run with
    // failures must leave it.
    EXPECT_EQ(path_exists(installer), c.failures != 0) << "the installer is deleted only after a complete run";

    for (const Expected &e : c.after) {
        std::string path = root + "/" + e.path;
        // An assertion that ends the test, because content, stamp and mode of a file that is not
        // there would only add misleading failures.
        ASSERT_EQ(path_exists(path), e.present) << e.path;
        if (!e.present)
            continue;
        EXPECT_EQ(read_file(path), e.content) << e.path;
        if (e.stamp) {
            EXPECT_EQ(modification_seconds(path), e.stamp) << e.path;
        }
        // Filled by stat, which follows links, for the sake of the owner's write bit.
        struct stat st;
        stat(path.c_str(), &st);
        EXPECT_EQ((st.st_mode & S_IWUSR) != 0, e.writable) << e.path << ": read-only attribute";
    }
    // Compared with writers too: threads may finish files in another order, but the names must
    // still be shown in the order of the records.
    EXPECT_EQ(recorded_statuses(), c.statuses) << "files are named in package order";

    std::vector<int64_t> steps;
    // The first step is measured from the end of the stub. In the 30000-byte row the positions
    // 12826, 25400 and 30252 become the steps 12626, 12574 and 4852.
    int64_t previous = STUB.size(), read = 0;
    for (int64_t position : recorded_redraws()) {
        steps.push_back(position - previous);
        previous = position;
    }
    // The sum is how far the bar moves in total, which holds however the steps are divided.
    for (int64_t size : c.read_sizes)
        read += size;
    // The walk alone redraws at fixed places, so its steps must match one for one. With writers
    // the steps depend on which files finish when, and just their direction and end are compared;
    // rows that expect no redraw skip that branch.
    if (std::get<1>(GetParam()) == 1) {
        EXPECT_EQ(steps, c.read_sizes) << "bytes read between redraws";
    } else if (read > 0) {
        // The bar follows the files done, grows only, and ends where the
        // walk alone ends it.
        ASSERT_FALSE(steps.empty());
        // A step of 0, which the walk alone makes after a content that ends on a chunk, is not
        // allowed with writers.
        for (int64_t step : steps)
            EXPECT_GT(step, 0) << "the bar only grows";
        // After the loop above, previous holds the last position drawn; in the 30000-byte row that
        // is 200 + 30052 = 30252.
        EXPECT_EQ(previous, (int64_t)STUB.size() + read);
    }
}

// Combine varies its last list fastest, so the two thread counts of a row come next to each other.
INSTANTIATE_TEST_SUITE_P(Records, ExtractTable, ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, int>> &info) {
                             // Test names take letters, digits and underscores, so the titles
                             // cannot serve. Dividing by 2 matches the two thread counts: index 5
                             // is case2_writers. A third count would need another divisor, or
                             // names would repeat.
                             return "case" + std::to_string(info.index / 2) +
                                    (std::get<1>(info.param) == 1 ? "_alone" : "_writers");
                         });

// The command sits between the directory and the file, so the expected list shows the screen being
// handed over and taken up again in the middle of a run.
TEST(InstallRun, CallsTheScreenOperationsInOrder)
{
    // One thread, so that the redraw has a fixed place among the other operations.
    ThreadsForRuns threads(1);
    ScratchDir scratch;
    std::string installer = scratch.path + "/installer";
    write_installer(installer, STUB, {dir_entry("."), exec_entry("true"), file_entry("A", "a")});
    screen_events.clear();
    {
        InsideDir inside(scratch.path);
        ASSERT_EQ(run_install(installer.c_str()), EXIT_COMPLETE);
    }
    std::vector<std::string> operations;
    for (const ScreenEvent &event : screen_events)
        operations.push_back(event.operation);
    // The three status entries are the directory, the command and the file. Begin and end enclose
    // the command, the redraw belongs to A's content, and restore comes after the completion
    // message.
    std::vector<std::string> expected = {"hide", "start", "status", "status", "begin", "end",
                                         "status", "redraw", "completion", "restore"};
    EXPECT_EQ(operations, expected);
}

TEST(InstallRun, RefusesADamagedPackageBeforeDrawingOrWriting)
{
    ScratchDir scratch;
    std::string installer = scratch.path + "/installer";
    std::string bytes = write_installer(installer, STUB, {dir_entry("NEW"), file_entry("A", "aaaa")});
    // Cuts out the two bytes just before the last four and keeps those four, so the file still
    // ends as it did but is two bytes short.
    write_file(installer, bytes.substr(0, bytes.size() - 6) + bytes.substr(bytes.size() - 4));
    screen_events.clear();
    {
        InsideDir inside(scratch.path);
        EXPECT_EQ(run_install(installer.c_str()), EXIT_DAMAGED);
    }
    // Not even the cursor or screen setup may have happened: the package has to be checked before
    // the first screen operation.
    EXPECT_TRUE(screen_events.empty());
    // The installer is the whole tree: NEW was not made, and a refused installer is not deleted.
    EXPECT_EQ(list_tree(scratch.path), std::vector<std::string>{"installer"});
}

TEST(InstallRun, EndsWith255WhenItsOwnFileCannotBeOpened)
{
    ScratchDir scratch;
    // Cleared once for both calls below, so the last check covers the two of them.
    screen_events.clear();
    // Declared after scratch and therefore destroyed before it, so the process is out of the
    // directory when it is removed.
    InsideDir inside(scratch.path);
    EXPECT_EQ(run_install(""), EXIT_NO_SELF);
    EXPECT_EQ(run_install("missing-installer"), EXIT_NO_SELF);
    EXPECT_TRUE(screen_events.empty()) << "nothing is drawn";
}

// With no records there is no failure either, so the run counts as complete and the installer
// goes. Redraws come with file contents, so none is expected.
TEST(InstallRun, AnEmptyPackageCompletesAndDeletesTheInstaller)
{
    ScratchDir scratch;
    std::string installer = scratch.path + "/installer";
    write_installer(installer, STUB, {});
    screen_events.clear();
    InsideDir inside(scratch.path);
    EXPECT_EQ(run_install(installer.c_str()), EXIT_COMPLETE);
    EXPECT_FALSE(path_exists(installer));
    EXPECT_TRUE(recorded_redraws().empty());
}

// The rows fix the precedence. The marker is looked at before CONFIG.DAT: a regular file there
// means unfinished whether or not CONFIG.DAT exists, and anything else there means refused.
// Without a marker, a regular CONFIG.DAT makes the run an update, whatever its size or mode.
TEST(InstallRun, TheProbeNamesWhatMakesARunFreshOrAnUpdateOrRefused)
{
    struct Case {
        const char *title;
        const char *config;  // "file", "read-only", "dir" or "" for none
        const char *marker;  // "file", "dir", "link", "dangling", "fifo" or "" for none
        // The expected FOUND_ value; the update and refused flags are derived from it in the
        // checks.
        int found;
    } cases[] = {
        {"nothing", "", "", FOUND_NO_CONFIG},
        {"a directory named CONFIG.DAT", "dir", "", FOUND_CONFIG_NOT_FILE},
        {"an empty, read-only CONFIG.DAT", "read-only", "", FOUND_CONFIG},
        {"CONFIG.DAT and the marker", "file", "file", FOUND_UNFINISHED},
        {"the marker alone", "", "file", FOUND_UNFINISHED},
        {"a directory at the marker's name", "file", "dir", FOUND_MARKER_TAKEN},
        {"a link to a file at the marker's name", "file", "link", FOUND_MARKER_TAKEN},
        {"a dangling link at the marker's name", "file", "dangling", FOUND_MARKER_TAKEN},
        {"a FIFO at the marker's name", "file", "fifo", FOUND_MARKER_TAKEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        InsideDir inside(scratch.path);
        // Copied into strings because == on two const char pointers would compare addresses, not
        // text.
        std::string config = c.config, marker = c.marker;
        if (config == "dir")
            ASSERT_EQ(mkdir("CONFIG.DAT", 0755), 0);
        else if (!config.empty())
            write_file("CONFIG.DAT", "");
        // The file already exists here, since "read-only" also passes through the not-empty branch
        // above.
        if (config == "read-only")
            chmod("CONFIG.DAT", 0444);
        // Has to be the very name the probe looks for; with another name the marker rows would all
        // read as if there were no marker.
        const char *name = ".vemo-install-incomplete";
        // Collects the result of mkdir, symlink or mkfifo, so that a row whose marker could not be
        // made fails here and not as a wrong probe result.
        int made = 0;
        if (marker == "file")
            write_file(name, "");
        else if (marker == "dir")
            made = mkdir(name, 0755);
        else if (marker == "link")
            made = symlink("CONFIG.DAT", name);
        else if (marker == "dangling")
            made = symlink("NOWHERE", name);
        else if (marker == "fifo")
            made = mkfifo(name, 0644);
        ASSERT_EQ(made, 0);
        InstallationProbe probe;
        probe_installation(&probe);
        EXPECT_EQ(probe.found, c.found);
        // Only FOUND_CONFIG is an update. An unfinished installation is neither an update nor
        // refused, so its run does not skip the keep section.
        EXPECT_EQ(probe.update, c.found == FOUND_CONFIG);
        EXPECT_EQ(probe.refused, c.found == FOUND_MARKER_TAKEN);
    }
}

}  // namespace

namespace {

// Standard error of the calls made while it lives, in a file.
struct CapturedStderr {
    // Given as a path outside the tree under test in the tests below, so the captured text does
    // not turn up when that tree is listed.
    std::string path;
    // A duplicate of the real standard error, or -1 once it has been put back.
    int saved;
    explicit CapturedStderr(const std::string &file) : path(file)
    {
        // Text still buffered belongs to the time before the capture and must go to the old
        // destination.
        fflush(stderr);
        saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Redirects the descriptor itself, not the stdio stream, so output of commands started by
        // the run is caught as well.
        dup2(fd, 2);
        // Descriptor 2 keeps the file open; this number is no longer needed.
        close(fd);
    }
    // Ends the capture and returns what was written. To be called once at most, because it gives
    // up the saved descriptor.
    std::string take()
    {
        // Flushed while descriptor 2 is still the file; later the rest of the text would land on
        // the real standard error.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        // Tells the destructor that there is nothing left to restore.
        saved = -1;
        return read_file(path);
    }
    // Covers a scope that is left before take was called, so later tests do not write into this
    // file.
    ~CapturedStderr()
    {
        if (saved >= 0)
            take();
    }
};

TEST(InstallRun, AFailedReadAnywhereStopsTheRunAndNoContentByteIsTakenForARecord)
{
    // A's content holds whole records; taken for records, they would make
    // EVILDIR and EVIL. C is larger than a block, so its content is read
    // apart from the headers, and the records behind it need another block.
    std::string planted;
    // Each planted record is a real encoded header followed by its content: 26 bytes for the
    // directory and 26 + 1 for the file, 53 in all, laid twice into A.TXT. A walk that lost its
    // place inside A.TXT could hit a valid header there.
    for (const Entry &e : {dir_entry("EVILDIR"), file_entry("EVIL", "x")}) {
        PackageRecord record;
        make_record(&record, e.kind, e.name.c_str(), 0, 0, (uint32_t)e.content.size());
        unsigned char bytes[PACKAGE_RECORD_SIZE];
        encode_record(&record, bytes);
        planted += std::string((const char *)bytes, sizeof bytes) + e.content;
    }
    // What follows C.BIN shows whether the walk went on after a fault. E.LOG comes last and is a
    // touch, so it appears only if the walk reached the very end.
    std::vector<Entry> package = {dir_entry("."), file_entry("A.TXT", planted + planted),
                                  file_entry("C.BIN", pattern_bytes(200000, 9)), dir_entry("SUB"),
                                  file_entry("D.TXT", "d"), touch_entry("E.LOG")};
    ScratchDir scratch;
    std::string root = scratch.path + "/target", installer = scratch.path + "/installer";
    std::string bytes = write_installer(installer, STUB, package);

    // The walk alone, and with file writers that read contents themselves:
    // each on its own, so that neither passes on the other's faults.
    for (int threads : {1, 4}) {
        // The sets below start empty for each thread count, so both counts have to reach both
        // outcomes by themselves.
        ThreadsForRuns for_runs(threads);
        std::set<int> statuses;
        std::set<std::string> causes;
        // With writers, which read is the Nth depends on the
        // threads' timing: under load a whole sweep may fail only header
        // reads, so it is swept again, a few times at most, until both
        // kinds of read have failed.
        for (int sweep = 0; sweep < (threads > 1 ? 5 : 1) && causes.size() < 2; sweep++) {
            // A run with no fault counts the reads there are to fail: the hook
            // is on, but for a read that never comes, so that the contents are
            // read as in the runs with a fault.
            mkdir(root.c_str(), 0755);
            // Written anew for each run, because a complete run deletes the installer.
            write_file(installer, bytes);
            file_inject_read_fault(INT64_MAX, 0);
            {
                InsideDir inside(root);
                ASSERT_EQ(run_install(installer.c_str()), EXIT_COMPLETE);
            }
            // The number of reads in a run without a fault, and so the range of nth below.
            int64_t reads = file_reads_made();
            ASSERT_GT(reads, 4) << "the trailer, the check, the space count, the walk and C's content";
            // The next run needs an empty tree, or files left from this one would hide what it
            // failed to lay down.
            remove_tree(root);

            for (int64_t nth = 1; nth <= reads; nth++) {
                // The chosen read fails once with nothing delivered and once after a part, so code
                // that takes a short read for success is caught too.
                for (int64_t partial : {0, 100}) {
                    std::string where = std::to_string(threads) + " thread(s), read " + std::to_string(nth) + (partial ? ", part first" : "");
                    mkdir(root.c_str(), 0755);
                    write_file(installer, bytes);
                    file_inject_read_fault(nth, partial);
                    int status;
                    std::string err;
                    {
                        // The file lies beside root, which keeps it out of the list_tree checks.
                        CapturedStderr captured(scratch.path + "/stderr");
                        InsideDir inside(root);
                        status = run_install(installer.c_str());
                        err = captured.take();
                    }
                    int64_t made = file_reads_made();
                    // Turned off before the checks, so that the fault concerns the run alone.
                    file_inject_read_fault(0, 0);
                    // Writers read in an order of their own, and the walk reads
                    // what it writes itself from its block: a run may make fewer
                    // reads than the count, and then none failed.
                    if (made < nth) {
                        EXPECT_GT(threads, 1) << where << ": the walk alone reads the same every time";
                        EXPECT_EQ(status, EXIT_COMPLETE) << where;
                        remove_tree(root);
                        continue;
                    }
                    // Collected over the sweep; the check after the loops wants to have seen both
                    // outcomes.
                    statuses.insert(status);
                    // Once the fault has struck, EXIT_COMPLETE would mean that a failed read went
                    // unnoticed.
                    ASSERT_TRUE(status == EXIT_DAMAGED || status == EXIT_INCOMPLETE) << where << ": status " << status;
                    EXPECT_TRUE(path_exists(installer)) << where << ": the installer is kept";
                    EXPECT_FALSE(path_exists(root + "/EVILDIR") || path_exists(root + "/EVIL")) << where;
                    // The fault came before the walk laid anything down, so the message is exact
                    // and the tree must be empty. "Input/output error" is the C library's text for
                    // EIO.
                    if (status == EXIT_DAMAGED) {
                        EXPECT_EQ(err, "This installer could not be read (Input/output error); nothing was installed.\n")
                            << where;
                        EXPECT_EQ(list_tree(root), std::vector<std::string>{}) << where;
                    } else {
                        EXPECT_TRUE(contains(err, ": Input/output error\n")) << where << "\n" << err;
                        // The message tells which kind of read failed: a file's content here, the
                        // headers that steer the walk below.
                        if (contains(err, "C.BIN: this file's content could not be read from the installer"))
                            causes.insert("content");
                        if (contains(err, installer + ": the installer could not be read; the installation stopped at offset"))
                            causes.insert("header");
                        // Nothing is laid down behind the fault, and no half file stays.
                        std::vector<std::string> tree = list_tree(root);
                        EXPECT_TRUE(std::find(tree.begin(), tree.end(), "E.LOG") == tree.end()) << where;
                        // C.BIN may be absent or whole but not partial. It can be whole when the
                        // fault hit a later read.
                        if (path_exists(root + "/C.BIN")) {
                            EXPECT_EQ(read_file(root + "/C.BIN"), pattern_bytes(200000, 9)) << where;
                        }
                    }
                    remove_tree(root);
                }
            }
        }
        // Faults in the early reads give EXIT_DAMAGED and faults during the walk EXIT_INCOMPLETE;
        // with one of them absent the sweep would not have covered both phases.
        EXPECT_EQ(statuses, (std::set<int>{EXIT_DAMAGED, EXIT_INCOMPLETE})) << threads << " thread(s)";
        EXPECT_EQ(causes, (std::set<std::string>{"content", "header"}))
            << threads << " thread(s): both a content and a header read failed";
    }
}

// What a tree holds: each path with its content and stamp, a directory as
// such, a link as where it points.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    // Keyed by path relative to the root, so trees from two different scratch directories can be
    // compared directly.
    std::map<std::string, std::string> held;
    for (const std::string &path : list_tree(root)) {
        std::string full = root + "/" + path;
        struct stat st;
        // lstat looks at a link itself, so a link is held as a link and not as the content behind
        // it.
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode))
            held[path] = "link";
        else if (S_ISDIR(st.st_mode))
            held[path] = "directory";
        else if (time(nullptr) - modification_seconds(full) < 24 * 3600)
            // Made by the run at the clock's time (the progress marker, a
            // command's copy): two runs may fall in different seconds.
            held[path] = read_file(full) + " @now";
        else
            held[path] = read_file(full) + " @" + std::to_string(modification_seconds(full));
    }
    return held;
}

TEST(InstallRun, OnOneThreadEverySizeAroundTheWindowIsLaidDownWholeAtAnyPageAlignment)
{
    // A content moves through the window from wherever it starts in the
    // package: at a page boundary, one byte past one, one byte before one.
    // Each size meets the window's end another way; every one must come
    // out whole, stamped, with the bar redrawn after every chunk.
    const int64_t W = COPY_WINDOW, C = COPY_CHUNK;
    // One byte under the window, exactly full, one byte over, two windows and a further chunk, and
    // one byte short of three windows.
    const int64_t sizes[] = {W - 1, W, W + 1, 2 * W + C, 3 * W - 1};
    ThreadsForRuns threads(1);
    // The stub is cut so that the content starts at 4096 + alignment. With two 26-byte headers in
    // front, alignment 0 needs a stub of 4044 bytes: 4044 + 52 = 4096.
    for (int64_t alignment : {0, 1, 4095}) {
        // The content follows a directory record and its own header.
        const std::string stub(4096 + alignment - 2 * PACKAGE_RECORD_SIZE, 'S');
        for (int64_t size : sizes) {
            SCOPED_TRACE("content at " + std::to_string(alignment) + " past a page, " + std::to_string(size) +
                         " bytes");
            ScratchDir scratch;
            std::string root = scratch.path + "/target", installer = scratch.path + "/installer";
            ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
            const std::string content = pattern_bytes((size_t)size, (unsigned)(size + alignment));
            write_installer(installer, stub, {dir_entry("."), file_entry("BIG.DAT", content, 0x2A21, 0x5C3D)});
            screen_events.clear();
            {
                InsideDir inside(root);
                ASSERT_EQ(run_install(installer.c_str()), EXIT_COMPLETE);
            }
            // Compared by hand: a mismatch of megabytes would bury the log.
            std::string laid = read_file(root + "/BIG.DAT");
            // Must hold before the comparison below: mismatch is given no end for content and
            // would read past it if the laid file were longer.
            ASSERT_EQ(laid.size(), content.size());
            // The index of the first byte that differs, or the full size when none does.
            size_t first_difference = std::mismatch(laid.begin(), laid.end(), content.begin()).first - laid.begin();
            EXPECT_EQ(first_difference, content.size()) << "the bytes differ from here on";
            EXPECT_EQ(modification_seconds(root + "/BIG.DAT"), dos_stamp_seconds(0x2A21, 0x5C3D));
            // Where the content begins in the installer: after the stub, the directory record and
            // the file's own header.
            const int64_t start = (int64_t)stub.size() + 2 * PACKAGE_RECORD_SIZE;
            std::vector<int64_t> expected;
            // One position per full chunk, then the end. A size of 2C + 5 gives start + C, start +
            // 2C and start + 2C + 5; a size of exactly 2C gives start + 2C twice, the second being
            // the step that finds no bytes.
            for (int64_t chunk_end = C; chunk_end <= size; chunk_end += C)
                expected.push_back(start + chunk_end);
            expected.push_back(start + size);
            // Compared as a truth value so that a failure does not print the whole list of
            // positions.
            EXPECT_TRUE(recorded_redraws() == expected) << "a redraw after every chunk and one at the end";
        }
    }
}

// The walk alone serves as the reference, so the rows need no expected tree. They are chosen so
// that a later record depends on an earlier one being finished, which is where writers could get
// ahead of each other.
TEST(InstallRun, WriterThreadsDoWhatTheWalkAloneDoes)
{
    // Each package is run by the walk alone and by four writers, into the
    // same starting tree; trees, failures and statuses must agree.
    std::vector<Entry> many = {dir_entry(".")}, again = {dir_entry("SUB")};
    for (int i = 0; i < 3000; i++) {
        std::string name = "F" + std::to_string(i);
        // The name is part of the content, so a file written under another's name shows. Adding up
        // to 29 touches only the low five bits of a DOS time, its two-second units, so the stamps
        // vary from 0 to 58 seconds.
        many.push_back(file_entry(name, "first " + name, 0x1C28, 0x1440 + i % 30));
        // The same names in another directory, one in seven of them 5000 bytes and the rest 3, so
        // files of unlike size are in flight together.
        again.push_back(file_entry(name, std::string(i % 7 == 0 ? 5000 : 3, 'x')));
    }
    many.push_back(dir_entry("SUB"));
    many.insert(many.end(), again.begin(), again.end());
    // Back to the first directory, where every third file is laid down a second time with new
    // content and a new date. F3 must end as "second" while F4 stays "first F4".
    many.push_back(dir_entry("."));
    for (int i = 0; i < 3000; i += 3)
        many.push_back(file_entry("F" + std::to_string(i), "second", 0x1C48, 0x1440));
    // More directories of small files than writers may fill at once, with
    // large files between them, which any writer may take.
    std::vector<Entry> wide;
    // The directory name ends each small content, so a file put into the wrong directory differs:
    // F27 in D3 is 12000 times 'b' followed by "D3".
    for (int d = 0; d < 20; d++) {
        std::string dir = "D" + std::to_string(d);
        wide.push_back(dir_entry(dir));
        for (int i = 0; i < 150; i++)
            wide.push_back(file_entry("F" + std::to_string(i), std::string(12000, (char)('a' + i % 26)) + dir));
        wide.push_back(file_entry("BIG", std::string(1200000, (char)('a' + d))));
    }
    struct Case {
        const char *title;
        // Any link is made under the one name L, so a row can give one entry at most.
        std::vector<std::string> dirs_before, links_before;  // a link "L" to the first directory
        std::vector<Entry> package;
        // Only the row with many directories asks for more, so that its writers want more
        // directories at once.
        int writers = 4;
    } cases[] = {
        {"a second file of a name replaces the first", {}, {},
         {dir_entry("."), file_entry("A", std::string(300000, 'a')), file_entry("A", "second")}},
        {"keep mode keeps the first of two", {}, {},
         {keep_entry(), dir_entry("."), file_entry("A", "first"), file_entry("A", "second")}},
        {"a directory where a file was just laid down fails", {}, {},
         {dir_entry("."), file_entry("X", "x"), dir_entry("X"), file_entry("Y", "y")}},
        {"a directory under a file fails", {}, {},
         {dir_entry("."), file_entry("D", "d"), dir_entry("D\\E"), file_entry("G", "g")}},
        {"a deletion removes the file before it", {}, {},
         {dir_entry("."), file_entry("A", std::string(200000, 'a')), delete_entry("A"), file_entry("B", "b")}},
        {"a command sees the files before it", {}, {},
         {dir_entry("."), file_entry("A", std::string(300000, 'a')), exec_entry("cp A COPY"), file_entry("B", "b")}},
        {"a touch stamps the file before it", {}, {},
         {dir_entry("."), file_entry("T", "t"), touch_entry("T", 0x1D28, 0x1000)}},
        {"failures come out in package order", {"B", "D"}, {},
         {dir_entry("."), file_entry("A", "a"), file_entry("B", "b"), file_entry("C", std::string(400000, 'c')),
          file_entry("D", "d"), dir_entry("NO\\WAY"), file_entry("E", "e"), file_entry("F", "f")}},
        {"one directory reached by two paths, the operator's own link", {"DATA"}, {"DATA"},
         {dir_entry("DATA"), file_entry("F", std::string(300000, 'f')), dir_entry("L"), file_entry("F", "through L"),
          dir_entry("DATA"), file_entry("G", "g"), dir_entry("L"), file_entry("G", "g through L")}},
        {"thousands of files, each name laid down again later", {}, {}, many},
        {"more directories of small files than may be filled at once", {}, {}, wide, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // Index 0 is the walk alone and index 1 the run with writers, here and in the arrays
        // below.
        std::map<std::string, std::string> trees[2];
        std::string errors[2];
        int statuses[2];
        int threads[2] = {1, c.writers};
        for (int run = 0; run < 2; run++) {
            ScratchDir scratch;
            std::string root = scratch.path + "/target", installer = scratch.path + "/installer";
            mkdir(root.c_str(), 0755);
            for (const std::string &d : c.dirs_before)
                mkdir((root + "/" + d).c_str(), 0755);
            // The target is relative, so L leads to the directory of that name beside it. The
            // directories are made first.
            for (const std::string &target : c.links_before)
                ASSERT_EQ(symlink(target.c_str(), (root + "/L").c_str()), 0);
            write_installer(installer, STUB, c.package);
            ThreadsForRuns for_runs(threads[run]);
            {
                CapturedStderr captured(scratch.path + "/stderr");
                InsideDir inside(root);
                statuses[run] = run_install(installer.c_str());
                errors[run] = captured.take();
            }
            // Taken within the loop body, because the scratch directory ends with it.
            trees[run] = snapshot(root);
        }
        EXPECT_EQ(statuses[1], statuses[0]);
        // The two runs use different scratch directories, so equal text also requires these
        // messages to name paths relative to the target.
        EXPECT_EQ(errors[1], errors[0]);
        // Lists just the paths that differ. A path held differently by both trees appears twice,
        // once for each side; a path found in one tree appears once, with that side.
        std::string differing;
        for (int run = 0; run < 2; run++)
            for (const auto &held : trees[run])
                if (trees[1 - run].count(held.first) == 0 || trees[1 - run].at(held.first) != held.second)
                    differing += " " + held.first + (run == 0 ? " (alone)" : " (writers)");
        // A truth value again: printing two maps of thousands of contents would hide the list of
        // names.
        EXPECT_TRUE(trees[1] == trees[0]) << "the trees differ at" << differing;
        // Two runs that both laid nothing down would agree too, and must not pass.
        EXPECT_FALSE(trees[0].empty());
    }
}

}  // namespace

namespace {

TEST(InstallRun, ADirectoryMadeByAnotherProgramWhileItsTreeIsBuiltTakesTheTreeAndLosesNothing)
{
    // A new directory is built apart and put in place when the next record
    // outside it comes: here, "C". Another program makes the directory (and
    // what it holds) as the run shows "C", after the run found no "A" there
    // and before A's tree is in place.
    auto package = [](bool keep) {
        // The keep record is put in after CONFIG.DAT and before A, so the mode applies to the tree
        // that is built apart.
        std::vector<Entry> records = {dir_entry("."), file_entry("CONFIG.DAT", "c")};
        if (keep)
            records.push_back(keep_entry());
        std::vector<Entry> rest = {dir_entry("A"),      file_entry("F1", "ours 1"),  file_entry("SAME", "ours"),
                                   file_entry("CLASH", "ours"), dir_entry("A\\SUB"), file_entry("S1", "ours s1"),
                                   dir_entry("C"),      file_entry("C1", "c1")};
        records.insert(records.end(), rest.begin(), rest.end());
        return records;
    };
    struct Case {
        const char *title;
        bool keep;
        // Made in the order given, so a directory has to come before what lies in it.
        std::vector<std::pair<std::string, std::string>> theirs;  // made meanwhile; a path ending in '/' is a directory
        int status;
        std::map<std::string, std::string> after;                 // what must hold, beside C/C1
        const char *error;                                        // the failure line, when it fails
    } cases[] = {
        {"their files stay beside ours; ours replaces theirs of a name", false,
         {{"A/", ""}, {"A/THEIRS", "theirs"}, {"A/SAME", "theirs"}, {"A/SUB/", ""}, {"A/SUB/T", "t"}}, 0,
         {{"A/THEIRS", "theirs"}, {"A/SAME", "ours"}, {"A/F1", "ours 1"}, {"A/SUB/S1", "ours s1"}, {"A/SUB/T", "t"}},
         ""},
        {"keep mode keeps their file with content, and fills their empty one", false, {}, 0, {}, ""},
        {"a directory of theirs where ours has a file: theirs stays, the tree fails", false,
         {{"A/", ""}, {"A/CLASH/", ""}, {"A/CLASH/MINE", "mine"}}, 1,
         {{"A/CLASH/MINE", "mine"}, {"A/F1", "ours 1"}, {"A/SUB/S1", "ours s1"}},
         "vemo-install: A: the new directory could not be put in place whole: File exists\n"},
        {"a file of theirs at the directory's name: it stays, the tree fails as if made there", false,
         {{"A", "their file"}}, 1, {{"A", "their file"}}, "vemo-install: A: the directory could not be made: File exists\n"},
    };
    // The keep-mode case, filled in here to keep the table readable.
    cases[1].keep = true;
    // Addresses the row by its place in the table: a row inserted above it would move the index
    // here, in the line before and in the line after.
    cases[1].theirs = {{"A/", ""}, {"A/SAME", "theirs"}, {"A/F1", ""}};
    // SAME has content and stays theirs, F1 was empty and is filled, and CLASH, which they did not
    // make, comes from the package.
    cases[1].after = {{"A/SAME", "theirs"}, {"A/F1", "ours 1"}, {"A/CLASH", "ours"}};
    for (const Case &c : cases)
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.title) + ", " + std::to_string(threads) + " thread(s)");
            ScratchDir scratch;
            std::string root = scratch.path + "/target", installer = scratch.path + "/installer";
            mkdir(root.c_str(), 0755);
            write_installer(installer, STUB, package(c.keep));
            ThreadsForRuns for_runs(threads);
            // Runs in the middle of run_install, when the screen shows a status. The current
            // directory is then root, so the relative paths in theirs land in the tree being
            // installed.
            status_hook = [&](const std::string &text) {
                if (text != "Creating directory: C")
                    return;
                for (const auto &made : c.theirs) {
                    // The trailing slash selects a directory; mkdir accepts it as part of the
                    // path.
                    if (made.first.back() == '/')
                        mkdir(made.first.c_str(), 0755);
                    else
                        write_file(made.first, made.second);
                }
            };
            int status;
            std::string errors;
            {
                CapturedStderr captured(scratch.path + "/stderr");
                InsideDir inside(root);
                status = run_install(installer.c_str());
                errors = captured.take();
            }
            // The hook refers to this round's row by reference and would otherwise fire in the
            // next test that shows a status.
            status_hook = nullptr;
            EXPECT_EQ(status, c.status) << errors;
            // Compared whole, so a successful run must print nothing, and a failed tree gives its
            // one line and no follow-up failures for the files in it.
            EXPECT_EQ(errors, c.error);
            // A missing file fails like one with other content, and the path in the message tells
            // which.
            for (const auto &held : c.after) {
                EXPECT_TRUE(path_exists(root + "/" + held.first) && read_file(root + "/" + held.first) == held.second)
                    << held.first;
            }
            // Checked in the failing rows as well: a tree that could not be put in place does not
            // stop the records behind it.
            EXPECT_EQ(read_file(root + "/C/C1"), "c1") << "the next tree goes on as ever";
            // The place where new trees are built apart must be gone after a failure too, not only
            // after success.
            EXPECT_FALSE(path_exists(root + "/.vemo-staging")) << "nothing of the tree stays apart";
        }
}

}  // namespace
