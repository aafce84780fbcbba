// The built installer, run as a process in a fresh directory, with the
// package appended to the real stub by the project's writer.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

const char COMPLETE_MESSAGE[] = "Installation complete. Type VEMO <\xE2\x94\x80\xE2\x94\x98 to start.";
const char DAMAGED_MESSAGE[] = "This installer is damaged or incomplete; nothing was installed.\n";

ProcessResult install(const std::string &directory, const std::string &installer,
                      std::vector<std::string> environment = {})
{
    ProcessOptions options;
    options.directory = directory;
    options.environment = environment;
    return run_process(directory + "/" + installer, {}, options);
}

TEST(InstallerProcess, FreshThenUpdateInstallationKeepsTheOperatorsFiles)
{
    ScratchDir scratch;
    std::string root = scratch.path;
    write_installer(root + "/setup", read_stub(), keep_and_replace_product());

    ProcessResult fresh = install(root, "setup");
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, COMPLETE_MESSAGE) << "UTF-8, and no line end";
    EXPECT_EQ(fresh.err, "");
    EXPECT_FALSE(path_exists(root + "/setup")) << "a complete run deletes the installer";
    std::vector<std::string> tree = {"CONFIG.DAT", "DATA/", "DATA/USER.TXT", "LANG/", "LANG/ENGLISH.LNG",
                                     "VEMO.EXE"};
    EXPECT_EQ(list_tree(root), tree);
    EXPECT_EQ(read_file(root + "/VEMO.EXE"), pattern_bytes(40000, 2));
    EXPECT_EQ(modification_seconds(root + "/VEMO.EXE"), dos_stamp_seconds(0x1C28, 0x1440));

    // The operator edits the setup; the program gets damaged.
    write_file(root + "/CONFIG.DAT", "edited");
    write_file(root + "/DATA/USER.TXT", "mine");
    write_file(root + "/VEMO.EXE", "broken");
    write_installer(root + "/setup", read_stub(), keep_and_replace_product());
    ProcessResult update = install(root, "setup");
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(read_file(root + "/CONFIG.DAT"), "edited");
    EXPECT_EQ(read_file(root + "/DATA/USER.TXT"), "mine");
    EXPECT_EQ(read_file(root + "/VEMO.EXE"), pattern_bytes(40000, 2));
    EXPECT_EQ(list_tree(root), tree);
}

TEST(InstallerProcess, AnIncompleteRunKeepsTheInstallerAndNamesEachFailure)
{
    ScratchDir scratch;
    std::string root = scratch.path;
    // DOCS\TEXT has no parent, so neither it nor its file can be made.
    write_installer(root + "/setup", read_stub(),
                    {dir_entry("DOCS\\TEXT"), file_entry("READ.ME", "r"), dir_entry("."), file_entry("OK", "ok")});
    ProcessResult result = install(root, "setup");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Installation incomplete: 2 item(s) failed. The installer was kept.");
    EXPECT_EQ(result.err,
              "vemo-install: DOCS/TEXT: the directory could not be made: No such file or directory\n"
              "vemo-install: DOCS/TEXT/READ.ME: the file could not be opened for writing: No such file or directory\n");
    EXPECT_TRUE(path_exists(root + "/setup"));
    EXPECT_EQ(read_file(root + "/OK"), "ok") << "the walk goes on past a failure";
}

TEST(InstallerProcess, RefusesADamagedInstallerAndChangesNothing)
{
    std::string product_bytes = read_stub() + package_bytes(keep_and_replace_product(), read_stub().size());
    struct Case {
        const char *title;
        std::string bytes;
    } cases[] = {
        {"the bare stub with nothing appended", read_stub()},
        {"a download cut inside a content", product_bytes.substr(0, product_bytes.size() - 9000)},
        {"a download cut at a record boundary", product_bytes.substr(0, read_stub().size() + 26)},
    };
    for (const Case &c : cases) {
        ScratchDir scratch;
        write_file(scratch.path + "/setup", c.bytes);
        chmod((scratch.path + "/setup").c_str(), 0755);
        ProcessResult result = install(scratch.path, "setup");
        EXPECT_EQ(result.status, 2) << c.title;
        EXPECT_EQ(result.err, DAMAGED_MESSAGE) << c.title;
        EXPECT_EQ(result.out, "") << c.title;
        EXPECT_EQ(list_tree(scratch.path), std::vector<std::string>{"setup"}) << c.title;
        EXPECT_EQ(read_file(scratch.path + "/setup"), c.bytes) << c.title;
    }
}

TEST(InstallerProcess, EndsWith255WhenItCannotReadItself)
{
    ScratchDir scratch;
    chmod(scratch.path.c_str(), 0777);
    std::string installer = scratch.path + "/setup";
    write_installer(installer, read_stub(), keep_and_replace_product());
    // Execute permission without read permission: the program runs, but its
    // open of its own file fails. Root reads anything, so the run drops to an
    // unprivileged user.
    chmod(installer.c_str(), 0711);
    ProcessOptions options;
    options.directory = scratch.path;
    options.unprivileged = true;
    ProcessResult result = run_process(installer, {}, options);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(list_tree(scratch.path), std::vector<std::string>{"setup"});
}

TEST(InstallerProcess, RunsCommandsThroughComspec)
{
    ScratchDir scratch;
    std::string root = scratch.path;
    // The interpreter records how it was called.
    write_file(root + "/interp", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
    chmod((root + "/interp").c_str(), 0755);
    write_installer(root + "/setup", read_stub(), {exec_entry("echo hello"), keep_entry(), exec_entry("")});
    ProcessResult result = install(root, "setup", {"COMSPEC=" + root + "/interp"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(root + "/calls"), "-c|echo hello|-c||");
}

TEST(InstallerProcess, ACommandThatCannotStartIsAFailure)
{
    ScratchDir scratch;
    write_installer(scratch.path + "/setup", read_stub(), {exec_entry("echo hi")});
    ProcessResult result = install(scratch.path, "setup", {"COMSPEC=/nonexistent/shell"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vemo-install: echo hi: the command could not be started: No such file or directory\n");
    EXPECT_TRUE(path_exists(scratch.path + "/setup"));
}

TEST(InstallerProcess, NothingIsWrittenOutsideTheCurrentDirectory)
{
    ScratchDir scratch;
    std::string root = scratch.path + "/product";
    mkdir(root.c_str(), 0755);
    write_file(scratch.path + "/SENTINEL", "untouched");
    write_installer(root + "/setup", read_stub(),
                    {dir_entry(".."), file_entry("EVIL", "x"), dir_entry("."), file_entry("..\\EVIL2", "y"),
                     delete_entry("..\\SENTINEL"), dir_entry("/tmp"), touch_entry("EVIL3")});
    ProcessResult result = install(root, "setup");
    EXPECT_EQ(result.status, 1);
    // Nothing appears; the refusals were in a replace section, so the
    // incomplete run does not keep its marker either.
    EXPECT_EQ(list_tree(scratch.path), (std::vector<std::string>{"SENTINEL", "product/", "product/setup"}));
    EXPECT_EQ(read_file(scratch.path + "/SENTINEL"), "untouched");
    EXPECT_NE(result.err.find("..\\EVIL: refused: the path leaves the installation directory"), std::string::npos)
        << result.err;
}

TEST(InstallerProcess, StartedThroughALinkTheLinkGoesAndItsTargetStays)
{
    // A product's installer kept in one place and linked into the directory
    // where it installs; the names it may be started by.
    struct Case {
        const char *title;
        const char *program;  // what is started, from the product's directory
        const char *argv0;    // the name it is told it has; empty: the program
        const char *gone;     // what a complete run removes; empty: nothing
    } cases[] = {
        {"a link in the directory, started by its path", "./setup", "", "product/setup"},
        {"a link along PATH, started by its bare name", "../bin/vemo-setup", "vemo-setup", "bin/vemo-setup"},
        {"the kept file itself", "../kept/setup", "", "kept/setup"},
        // A name is only a claim: one that leads to another file is never
        // deleted, and the running file is.
        {"told the name of another file", "./setup", "DECOY", "kept/setup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        std::string root = scratch.path + "/product", kept = scratch.path + "/kept/setup";
        for (const char *dir : {"/product", "/kept", "/bin"})
            mkdir((scratch.path + dir).c_str(), 0755);
        std::string bytes = write_installer(kept, read_stub(), {dir_entry("."), file_entry("A.TXT", "a")});
        chmod(kept.c_str(), 0755);
        ASSERT_EQ(symlink("../kept/setup", (root + "/setup").c_str()), 0);
        ASSERT_EQ(symlink("../kept/setup", (scratch.path + "/bin/vemo-setup").c_str()), 0);
        write_file(root + "/DECOY", "precious");
        ProcessOptions options;
        options.directory = root;
        options.argv0 = c.argv0;
        options.environment = {"PATH=" + scratch.path + "/bin:/usr/bin:/bin"};
        ProcessResult result = run_process(c.program, {}, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(root + "/A.TXT"), "a");
        EXPECT_EQ(read_file(root + "/DECOY"), "precious");
        for (const char *name : {"product/setup", "bin/vemo-setup", "kept/setup"})
            EXPECT_EQ(path_exists(scratch.path + "/" + name), std::string(name) != c.gone) << name;
        if (std::string(c.gone) != "kept/setup") {
            EXPECT_EQ(read_file(kept), bytes) << "the link's target stays as it was";
        }
    }
}

TEST(InstallerProcess, ANewInstallerRenamedOverTheRunningOnesNameStays)
{
    // An operator downloads the installer again while it runs, and the
    // download is renamed into place over the running one's name: that name
    // no longer leads to the running file, which the run alone may delete.
    ScratchDir scratch;
    std::string root = scratch.path + "/product", installer = root + "/setup";
    mkdir(root.c_str(), 0755);
    write_installer(installer, read_stub(),
                    {dir_entry("."), file_entry("W", "touch WAITING; while [ ! -e GO ]; do sleep 0.02; done\n"),
                     exec_entry("sh W")});
    chmod(installer.c_str(), 0755);
    std::string fresh = write_installer(scratch.path + "/download", read_stub(), {dir_entry("."), file_entry("A", "a")});
    ProcessResult result;
    std::thread run([&] { result = install(root, "setup", {"COMSPEC=/bin/sh"}); });
    for (int i = 0; i < 500 && !path_exists(root + "/WAITING"); i++)
        usleep(20000);
    EXPECT_TRUE(path_exists(root + "/WAITING")) << "the command runs";
    EXPECT_EQ(rename((scratch.path + "/download").c_str(), installer.c_str()), 0);
    write_file(root + "/GO", "");
    run.join();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, COMPLETE_MESSAGE) << "the installation is complete";
    EXPECT_EQ(result.err, "vemo-install: " + installer + ": the installer could not be deleted: No such file or directory\n");
    EXPECT_TRUE(path_exists(installer) && read_file(installer) == fresh) << "the new installer was deleted";
}

// The threads that the installer starts, run in directory with the
// arguments, as strace sees them made: every clone of the process.
int threads_started(const std::string &directory, const std::string &installer,
                    const std::vector<std::string> &arguments)
{
    std::string log = directory + "/../clones.log";
    std::vector<std::string> traced = {"-f", "-qq", "-o", log, "-e", "trace=clone,clone3", "-e", "signal=none",
                                       directory + "/" + installer};
    traced.insert(traced.end(), arguments.begin(), arguments.end());
    ProcessResult result = run_process("/usr/bin/strace", traced, ProcessOptions{directory, {}});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string calls = read_file(log);
    int clones = 0;
    for (size_t at = 0; (at = calls.find("clone", at)) != std::string::npos; at += 5)
        clones += calls.compare(at, 6, "clone(") == 0 || calls.compare(at, 7, "clone3(") == 0;
    return clones;
}

// A thread costs more to start and end than a few MiB of the check or a few
// files of the install: a small package starts none, and one of 8 MiB in 8
// files no more than its work keeps busy, on any number of processors.
TEST(InstallerProcess, StartsNoMoreThreadsThanThePackageHasWorkFor)
{
    if (system("strace -o /dev/null -e trace=none true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    // A sanitizer's stub links dynamically, and its leak check refuses to
    // run under a tracer.
    if (dynamically_linked(read_stub()))
        GTEST_SKIP() << "the stub is linked dynamically, with a runtime that strace would stop";
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 8)
        GTEST_SKIP() << "fewer than 8 processors: the installer's own limit would hide the package's";
    std::vector<Entry> small = {dir_entry("."), file_entry("CONFIG.DAT", "c")};
    for (int i = 0; i < 40; i++)
        small.push_back(file_entry("F" + std::to_string(i) + ".TXT", pattern_bytes(1000, i)));
    small.push_back(file_entry("BIG.OVL", pattern_bytes(1800000, 99)));
    std::vector<Entry> eight = {dir_entry(".")};
    for (int i = 0; i < 8; i++)
        eight.push_back(file_entry("M" + std::to_string(i) + ".DAT", pattern_bytes(1 << 20, i)));
    struct Case {
        const char *title;
        std::vector<Entry> package;
        int check_most, install_least, install_most;
    } cases[] = {
        {"2 MB in 41 files", small, 0, 0, 0},
        // 8 MiB: two threads' worth of the check, two writers' of the
        // install beside its own check.
        {"8 MiB in 8 files", eight, 1, 2, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        std::string root = scratch.path + "/product";
        mkdir(root.c_str(), 0755);
        write_installer_with_block(root + "/setup", read_stub(), c.package);
        EXPECT_LE(threads_started(root, "setup", {"--check"}), c.check_most);
        int installing = threads_started(root, "setup", {});
        EXPECT_GE(installing, c.install_least);
        EXPECT_LE(installing, c.install_most);
        EXPECT_FALSE(path_exists(root + "/setup")) << "the run completed";
    }
}

}  // namespace
