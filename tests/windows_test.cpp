// The Windows stub, build/vemo-install.exe, run under wine from Linux and
// checked from Linux: contents byte for byte, stamps against a zone with
// daylight saving, read-only as the owner's write bit, hidden as wine keeps
// it (the user.DOSATTRIB extended attribute), exit status and standard
// output, and the installer gone. Wine runs as an unprivileged user: run by
// root, it opens a read-only file for writing, which would hide faults. Its
// prefix lives under a temporary directory, with a wine server kept
// running for it while the cases run.
#include "screen_support.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace {

const char COMPLETE_MESSAGE[] = "Installation complete. Type VEMO <\xE2\x94\x80\xE2\x94\x98 to start.";
const char DAMAGED_MESSAGE[] = "This installer is damaged or incomplete; nothing was installed.\n";
#define LEAVES "the path leaves the installation directory (absolute, a drive letter or a \"..\" level)"
// The zone of every run, one with daylight saving.
const char ZONE[] = "Europe/Berlin";

// 1994-07-15T12:00:00 and 1994-01-08T02:34:00 as DOS date and time, and the
// moments they are in the zone: in summer two hours ahead of UTC, in winter
// one.
const unsigned SUMMER_DATE = 0x1CEF, SUMMER_TIME = 0x6000;
const unsigned WINTER_DATE = 0x1C28, WINTER_TIME = 0x1440;
const long long SUMMER_SECONDS = 774266400;  // 1994-07-15T10:00:00Z
const long long WINTER_SECONDS = 757992840;  // 1994-01-08T01:34:00Z

// Gives the tree below root, and root, to the user that runs wine.
void give_to_runner(const std::string &root)
{
    unsigned uid, gid;
    unprivileged_ids(&uid, &gid);
    if (lchown(root.c_str(), uid, gid) != 0)
        ADD_FAILURE() << "cannot give " << root << " away";
    for (const std::string &path : list_tree(root))
        if (lchown((root + "/" + path).c_str(), uid, gid) != 0)
            ADD_FAILURE() << "cannot give " << path << " away";
}

// Whether wine takes the file for hidden.
bool hidden(const std::string &path)
{
    char value[32] = {};
    ssize_t length = lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    return length > 0 && (strtoul(value, nullptr, 16) & 0x02);
}

// The text with Windows line ends, as the system's C library writes text
// to standard error.
std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

bool owner_may_write(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IWUSR);
}

// Waits up to five seconds for the path to go.
bool goes(const std::string &path)
{
    for (int i = 0; i < 250; i++, usleep(20000))
        if (!path_exists(path))
            return true;
    return false;
}

// Waits up to the seconds for ready to hold.
bool within_seconds(int seconds, const std::function<bool()> &ready)
{
    for (int i = 0; i < seconds * 50; i++, usleep(20000))
        if (ready())
            return true;
    return ready();
}

// A wine prefix of its own, owned by the user that runs wine, and a wine
// server that stays while it lasts.
struct WinePrefix {
    ScratchDir scratch;
    std::string wine, server, users;
    std::vector<std::string> environment;

    WinePrefix()
    {
        wine = program_on_path("wine");
        server = program_on_path("wineserver");
        std::string home = scratch.path + "/home";
        chmod(scratch.path.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        give_to_runner(home);
        users = home + "/prefix/drive_c/users";
        environment = {"HOME=" + home, "WINEPREFIX=" + home + "/prefix", "WINEDEBUG=-all",
                       "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=", "TZ=" + std::string(ZONE), "LANG=C.UTF-8"};
    }

    bool usable() const { return !wine.empty() && !server.empty(); }

    ProcessResult run(const std::string &program, const std::vector<std::string> &arguments,
                      const std::string &directory) const
    {
        ProcessOptions options;
        options.directory = directory;
        options.environment = environment;
        options.unprivileged = true;
        return run_process(program, arguments, options);
    }

    // A shell command that runs wine with the arguments as the runner does,
    // for a terminal's pane.
    std::string shell_command(const std::string &arguments) const
    {
        std::ostringstream out;
        if (geteuid() == 0) {
            unsigned uid, gid;
            unprivileged_ids(&uid, &gid);
            out << "setpriv --reuid=" << uid << " --regid=" << gid << " --clear-groups ";
        }
        out << "env";
        for (const std::string &assignment : environment)
            out << " '" << assignment << "'";
        out << " " << wine << " " << arguments;
        return out.str();
    }

    // Starts the server first, so that it is the one the prefix is made with.
    void start()
    {
        run(server, {"-p"}, scratch.path);
        run(wine, {"wineboot", "-i"}, scratch.path);
        started = true;
    }

    ~WinePrefix()
    {
        if (started)
            run(server, {"-k"}, scratch.path);
    }

    bool started = false;
};

// The cases on the built Windows stub, skipped without the cross compiler.
class WindowsStub : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(VEMO_INSTALL_EXE_PATH))
            GTEST_SKIP() << "no Windows stub: the mingw-w64 cross compiler is not installed";
    }
};

// The cases that run the stub, each in a wine prefix of its own, started
// before the case; skipped without wine too.
class WindowsStubUnderWine : public WindowsStub {
protected:
    void SetUp() override
    {
        WindowsStub::SetUp();
        if (IsSkipped())
            return;
        if (!prefix.usable())
            GTEST_SKIP() << "wine is not installed";
        prefix.start();
    }

    WinePrefix prefix;
};

const std::vector<std::string> PRODUCT_TREE = {"CONFIG.DAT", "DATA/",     "DATA/USER.TXT", "LANG/",
                                               "LANG/ENGLISH.LNG", "VEMO.EXE"};

struct Scenario {
    const char *title;
    std::vector<Entry> package;
    // What stands in the directory before the run.
    std::function<void(const std::string &root)> prepare;
    // Changes the built installer's bytes.
    std::function<std::string(const std::string &bytes)> damage;
    int status;
    std::string out, err;  // in err, %s stands for the installer's Windows path
    std::function<void(const std::string &root)> check;
    bool folder_read_only = false;  // the installer's folder, for the run
};

std::string no_damage(const std::string &bytes) { return bytes; }
void nothing_there(const std::string &) {}

std::vector<Scenario> scenarios()
{
    return {
        {"a fresh installation", keep_and_replace_product(), nothing_there, no_damage, 0, COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(list_tree(root), PRODUCT_TREE);
             EXPECT_EQ(read_file(root + "/VEMO.EXE"), pattern_bytes(40000, 2));
             EXPECT_EQ(read_file(root + "/CONFIG.DAT"), pattern_bytes(8192, 1));
             EXPECT_EQ(read_file(root + "/DATA/USER.TXT"), "operator's text\r\n");
             EXPECT_EQ(modification_seconds(root + "/VEMO.EXE"), WINTER_SECONDS);
         }},
        {"an update keeps CONFIG.DAT and the operator's files, and replaces the program", keep_and_replace_product(),
         [](const std::string &root) {
             mkdir((root + "/DATA").c_str(), 0755);
             write_file(root + "/CONFIG.DAT", "edited");
             write_file(root + "/DATA/USER.TXT", "mine");
             write_file(root + "/VEMO.EXE", "broken");
         },
         no_damage, 0, COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(list_tree(root), PRODUCT_TREE);
             EXPECT_EQ(read_file(root + "/CONFIG.DAT"), "edited");
             EXPECT_EQ(read_file(root + "/DATA/USER.TXT"), "mine");
             EXPECT_EQ(read_file(root + "/VEMO.EXE"), pattern_bytes(40000, 2));
         }},
        {"replace over a read-only, hidden file", {dir_entry("."), file_entry("VEMO.EXE", "new program")},
         [](const std::string &root) {
             std::string path = root + "/VEMO.EXE";
             write_file(path, "old program");
             // Hidden first: the attribute cannot be written once the file
             // is read-only.
             ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
             chmod(path.c_str(), 0444);
         },
         no_damage, 0, COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(read_file(root + "/VEMO.EXE"), "new program");
             EXPECT_TRUE(owner_may_write(root + "/VEMO.EXE")) << "read-only is cleared, as DOS replaced a file";
             EXPECT_FALSE(hidden(root + "/VEMO.EXE")) << "hidden is cleared too";
             EXPECT_EQ(list_tree(root), std::vector<std::string>{"VEMO.EXE"});
         }},
        {"keep mode keeps a file with content and replaces an empty one",
         {keep_entry(), dir_entry("."), file_entry("README.TXT", "theirs"), file_entry("EMPTY.TXT", "filled")},
         [](const std::string &root) {
             write_file(root + "/README.TXT", "mine");
             write_file(root + "/EMPTY.TXT", "");
             struct timespec stamps[2] = {{1000000000, 0}, {1000000000, 0}};
             utimensat(AT_FDCWD, (root + "/README.TXT").c_str(), stamps, 0);
         },
         no_damage, 0, COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(read_file(root + "/README.TXT"), "mine");
             EXPECT_EQ(modification_seconds(root + "/README.TXT"), 1000000000) << "a kept file is not touched at all";
             EXPECT_EQ(read_file(root + "/EMPTY.TXT"), "filled");
         }},
        {"touch, delete, and commands through COMSPEC, their exit status ignored",
         {dir_entry("."), touch_entry("NEW.TXT", WINTER_DATE, WINTER_TIME),
          touch_entry("KEEP.TXT", SUMMER_DATE, SUMMER_TIME), touch_entry("LOCKED.TXT", SUMMER_DATE, SUMMER_TIME),
          delete_entry("OLD.TXT"), delete_entry("LOCKED.TXT"),
          exec_entry("echo m>M.TXT"), exec_entry("exit 3"), file_entry("AFTER.TXT", "after")},
         [](const std::string &root) {
             write_file(root + "/KEEP.TXT", "content");
             write_file(root + "/OLD.TXT", "old");
             write_file(root + "/LOCKED.TXT", "locked");
             chmod((root + "/LOCKED.TXT").c_str(), 0444);
         },
         no_damage, 0, COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(read_file(root + "/NEW.TXT"), "");
             EXPECT_EQ(modification_seconds(root + "/NEW.TXT"), WINTER_SECONDS);
             EXPECT_EQ(read_file(root + "/KEEP.TXT"), "content") << "touch never truncates";
             EXPECT_EQ(modification_seconds(root + "/KEEP.TXT"), SUMMER_SECONDS);
             EXPECT_FALSE(path_exists(root + "/OLD.TXT"));
             EXPECT_EQ(read_file(root + "/LOCKED.TXT"), "locked") << "a read-only file is the package's to keep";
             EXPECT_EQ(modification_seconds(root + "/LOCKED.TXT"), SUMMER_SECONDS) << "and takes its stamp";
             EXPECT_FALSE(owner_may_write(root + "/LOCKED.TXT"));
             EXPECT_EQ(read_file(root + "/M.TXT"), "m\r\n");
             EXPECT_EQ(read_file(root + "/AFTER.TXT"), "after");
         }},
        {"a temporary file that a killed run left is replaced, and the file put in place",
         {dir_entry("."), file_entry("VEMO.EXE", "whole")},
         [](const std::string &root) { write_file(root + "/.vemo-part-VEMO.EXE", "half"); }, no_damage, 0,
         COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(list_tree(root), std::vector<std::string>{"VEMO.EXE"});
             EXPECT_EQ(read_file(root + "/VEMO.EXE"), "whole");
         }},
        {"a read-only temporary file that a killed run left is removed all the same",
         {dir_entry("."), file_entry("VEMO.EXE", "whole")},
         [](const std::string &root) {
             write_file(root + "/.vemo-part-VEMO.EXE", "half");
             chmod((root + "/.vemo-part-VEMO.EXE").c_str(), 0444);
         },
         no_damage, 0, COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(list_tree(root), std::vector<std::string>{"VEMO.EXE"});
             EXPECT_EQ(read_file(root + "/VEMO.EXE"), "whole");
         }},
        {"a read-only marker that an earlier run left goes once the installation is complete",
         {dir_entry("."), file_entry("CONFIG.DAT", "c")},
         [](const std::string &root) {
             write_file(root + "/.vemo-install-incomplete", "");
             chmod((root + "/.vemo-install-incomplete").c_str(), 0444);
         },
         no_damage, 0, COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(list_tree(root), std::vector<std::string>{"CONFIG.DAT"});
         }},
        // The stub does not judge a signature, so a block of the right
        // shape, with no real signature in it, is all that it meets.
        {"a signed installer installs as an unsigned one", keep_and_replace_product(), nothing_there,
         [](const std::string &bytes) {
             std::string block = std::string("VEMOSIGN\x01\x00\x01\x00", 12) + "0123456789abcdef" +
                                 std::string(64, '\x5a') + "VEMOSIGN";
             return bytes + block;
         },
         0, COMPLETE_MESSAGE, "", [](const std::string &root) { EXPECT_EQ(list_tree(root), PRODUCT_TREE); }},
        {"a damaged installer changes nothing", keep_and_replace_product(), nothing_there,
         [](const std::string &bytes) { return bytes.substr(0, bytes.size() - 9000); }, 2, "", DAMAGED_MESSAGE,
         [](const std::string &root) { EXPECT_EQ(list_tree(root), std::vector<std::string>{}); }},
        {"a path that leaves the directory is refused, and the installer kept",
         {dir_entry("."), file_entry("OK.TXT", "ok"), dir_entry(".."), file_entry("EVIL.TXT", "x")}, nothing_there,
         no_damage, 1, "Installation incomplete: 2 item(s) failed. The installer was kept.",
         "vemo-install: ..: refused: " LEAVES "\n"
         "vemo-install: ..\\EVIL.TXT: refused: " LEAVES "\n",
         [](const std::string &root) {
             EXPECT_EQ(read_file(root + "/OK.TXT"), "ok");
             // Refused in a replace section, which an update lays down again:
             // the installation is no longer marked unfinished.
             EXPECT_EQ(list_tree(root), (std::vector<std::string>{"OK.TXT"}));
             EXPECT_EQ(list_tree(root + "/.."), (std::vector<std::string>{"setup.exe", "target/", "target/OK.TXT"}));
         }},
        {"an installer in a read-only folder: complete, and said so",
         {dir_entry("."), file_entry("A.TXT", "a")}, nothing_there, no_damage, 0, COMPLETE_MESSAGE,
         "vemo-install: %s: the installer could not be deleted: Permission denied\n",
         [](const std::string &root) { EXPECT_EQ(read_file(root + "/A.TXT"), "a"); }, true},
        {"names in code page 437 are made as their characters, and named so in the report",
         {dir_entry("."), file_entry("\x82T\x90.TXT", "acute"), file_entry("\xC3\x89.TXT", "utf8"),
          file_entry("\x01\x7F.TXT", "controls"), delete_entry("\x94LD.TXT"), exec_entry("echo x>\x90.O"),
          dir_entry("\x8E\x99"), touch_entry("\xE1"), dir_entry("\x90\\SUB")},
         [](const std::string &root) { write_file(root + "/\xC3\xB6LD.TXT", "old"); }, no_damage, 1,
         "Installation incomplete: 1 item(s) failed. The installer was kept.",
         "vemo-install: \xC3\x89/SUB: the directory could not be made: No such file or directory\n",
         [](const std::string &root) {
             std::vector<std::string> tree = {"\xC3\x84\xC3\x96/",
                                              "\xC3\x84\xC3\x96/\xC3\x9F", "\xC3\x89.O",
                                              "\xC3\xA9T\xC3\x89.TXT", "\xE2\x94\x9C\xC3\xAB.TXT",
                                              "\xE2\x98\xBA\xE2\x8C\x82.TXT"};
             std::sort(tree.begin(), tree.end());
             // Whether the marker stays is not what this is about.
             std::vector<std::string> made = list_tree(root);
             made.erase(std::remove(made.begin(), made.end(), ".vemo-install-incomplete"), made.end());
             EXPECT_EQ(made, tree) << "every name in its characters, as Linux sees wine's UTF-16 names";
             EXPECT_EQ(read_file(root + "/\xC3\xA9T\xC3\x89.TXT"), "acute");
             EXPECT_EQ(read_file(root + "/\xC3\x89.O"), "x\r\n") << "the command named the file as it was made";
         }},
        // Windows takes the name for one of the installer's temporaries,
        // which the next run that writes into the folder would remove.
        {"a file named as a temporary in another case is refused",
         {dir_entry("."), file_entry(".VEMO-PART-AB", "product's"), file_entry("AB", "ab")}, nothing_there, no_damage,
         1, "Installation incomplete: 1 item(s) failed. The installer was kept.",
         "vemo-install: .\\.VEMO-PART-AB: refused: the name is kept for the installer's own files\n",
         [](const std::string &root) { EXPECT_EQ(list_tree(root), std::vector<std::string>{"AB"}); }},
        {"a summer and a winter stamp, each by the zone's rule for its own date",
         {dir_entry("."), file_entry("SUMMER.TXT", "s", SUMMER_DATE, SUMMER_TIME),
          file_entry("WINTER.TXT", "w", WINTER_DATE, WINTER_TIME)},
         nothing_there, no_damage, 0, COMPLETE_MESSAGE, "",
         [](const std::string &root) {
             EXPECT_EQ(modification_seconds(root + "/SUMMER.TXT"), SUMMER_SECONDS);
             EXPECT_EQ(modification_seconds(root + "/WINTER.TXT"), WINTER_SECONDS);
         }},
    };
}

TEST_F(WindowsStubUnderWine, RunsEveryScenarioUnderWine)
{
    std::string stub = read_file(VEMO_INSTALL_EXE_PATH);
    for (const Scenario &s : scenarios()) {
        SCOPED_TRACE(s.title);
        ScratchDir scratch;
        std::string root = scratch.path + "/target", installer = scratch.path + "/setup.exe";
        mkdir(root.c_str(), 0755);
        s.prepare(root);
        // The installer lies beside the target, so that the tree there is
        // only what the run laid down.
        std::string built = write_installer_with_block(installer, stub, s.package);
        std::string bytes = s.damage(built);
        write_file(installer, bytes);
        give_to_runner(scratch.path);
        if (s.folder_read_only)
            chmod(scratch.path.c_str(), 0555);
        ProcessResult result = prefix.run(prefix.wine, {installer}, root);
        std::string err = s.err, windows_path = "Z:" + installer;
        std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
        if (err.find("%s") != std::string::npos)
            err.replace(err.find("%s"), 2, windows_path);
        EXPECT_EQ(result.status, s.status) << result.err;
        EXPECT_EQ(result.out, s.out);
        EXPECT_EQ(result.err, crlf(err));
        s.check(root);
        if (s.status == 0 && !s.folder_read_only) {
            EXPECT_TRUE(goes(installer)) << "a complete run's installer is gone within seconds of its end";
        } else {
            ASSERT_TRUE(path_exists(installer)) << "the installer is kept";
            EXPECT_EQ(read_file(installer), bytes);
        }
        chmod(scratch.path.c_str(), 0755);
    }
    // Nor is the helper that deleted the installers left behind.
    std::vector<std::string> left;
    for (int i = 0; i < 250; i++, usleep(20000)) {
        left.clear();
        for (const std::string &path : list_tree(prefix.users))
            if (contains(path, "/Temp/vmo"))
                left.push_back(path);
        if (left.empty())
            break;
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A batch file that waits until GO.TXT is in its folder.
const char HOLD_BAT[] = "@echo off\r\n:wait\r\nif not exist GO.TXT goto wait\r\n";

// The Windows path under wine of a Linux path.
std::string windows_path(const std::string &path)
{
    std::string text = "Z:" + path;
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Starts the program under wine in the directory, in the background, with
// its output thrown away; its exit status goes to the file status once it
// has ended (written aside and renamed, so that a test that sees the file
// reads the whole number), and its process number to the file pid when one
// is named.
void start_in_background(const WinePrefix &prefix, const std::string &program, const std::string &directory,
                         const std::string &status, const std::string &pid = "/dev/null")
{
    command_output("(cd '" + directory + "' && { " + prefix.shell_command("'" + program + "'") +
                   " >/dev/null 2>&1 </dev/null & echo $! > '" + pid + "'; wait $!; echo $? > '" + status +
                   ".part' && mv '" + status + ".part' '" + status + "'; }) >/dev/null 2>&1 &");
}

TEST_F(WindowsStubUnderWine, SaysSoWhenAnotherProcessRunsTheInstallerAndItCannotBeDeleted)
{
    ScratchDir scratch;
    std::string installer = scratch.path + "/setup.exe", first = scratch.path + "/first",
                second = scratch.path + "/second";
    mkdir(first.c_str(), 0755);
    mkdir(second.c_str(), 0755);
    write_file(second + "/GO.TXT", "");
    write_installer_with_block(installer, read_file(VEMO_INSTALL_EXE_PATH),
                               {dir_entry("."), file_entry("HOLD.BAT", HOLD_BAT), exec_entry("HOLD.BAT")});
    give_to_runner(scratch.path);
    // The first run maps the installer's image while its command waits.
    start_in_background(prefix, installer, first, scratch.path + "/first.status");
    ASSERT_TRUE(within_seconds(20, [&] { return path_exists(first + "/HOLD.BAT"); }));
    ProcessResult result = prefix.run(prefix.wine, {installer}, second);
    EXPECT_EQ(result.status, 0) << "the installation is complete";
    EXPECT_EQ(result.out, COMPLETE_MESSAGE);
    EXPECT_EQ(result.err, crlf("vemo-install: " + windows_path(installer) +
                               ": the installer could not be deleted: Text file busy\n"));
    EXPECT_TRUE(path_exists(installer));
    // Once the first run is over, the installer is its to delete.
    write_file(first + "/GO.TXT", "");
    EXPECT_TRUE(goes(installer)) << "the first run, complete, deletes the installer";
}

TEST_F(WindowsStubUnderWine, DeletesItsOwnFileAndNeverANewOneCopiedToItsNameMeanwhile)
{
    // An operator downloads the installer again while it runs: the new file
    // comes in under the running one's name, renamed over it from Linux (as
    // a browser puts a finished download in place) or put there after the
    // running one was moved aside (which Windows allows a running program's
    // file).
    struct Case {
        const char *title;
        bool aside;  // the running file moved aside first, to setup-old.exe
    } cases[] = {{"renamed over it", false}, {"written at its name after it was moved aside", true}};
    std::string stub = read_file(VEMO_INSTALL_EXE_PATH);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir scratch;
        std::string root = scratch.path + "/target", installer = root + "/setup.exe";
        std::string aside = root + "/setup-old.exe", status = scratch.path + "/status";
        mkdir(root.c_str(), 0755);
        write_installer_with_block(installer, stub,
                                   {dir_entry("."), file_entry("HOLD.BAT", HOLD_BAT), exec_entry("HOLD.BAT")});
        std::string fresh = write_installer_with_block(scratch.path + "/download.exe", stub,
                                                       {dir_entry("."), file_entry("NEW.TXT", "new")});
        give_to_runner(scratch.path);
        start_in_background(prefix, installer, root, status);
        ASSERT_TRUE(within_seconds(20, [&] { return path_exists(root + "/HOLD.BAT"); }));
        if (c.aside) {
            ProcessResult moved = prefix.run(prefix.wine, {"cmd", "/c", "move", "setup.exe", "setup-old.exe"}, root);
            ASSERT_TRUE(path_exists(aside)) << moved.out << moved.err;
            ASSERT_EQ(rename((scratch.path + "/download.exe").c_str(), installer.c_str()), 0);
        } else {
            ASSERT_EQ(rename((scratch.path + "/download.exe").c_str(), installer.c_str()), 0);
        }
        write_file(root + "/GO.TXT", "");
        ASSERT_TRUE(within_seconds(20, [&] { return path_exists(status); }));
        EXPECT_EQ(read_file(status), "0\n");
        // The file moved aside is the one that Windows deletes through the
        // helper's handle; wine, which deletes by the name a handle was
        // opened by, leaves it there.
        // The helper that deletes the running file tries for up to five
        // seconds after the run; it is gone once its copy is.
        ASSERT_TRUE(within_seconds(10, [&] {
            for (const std::string &path : list_tree(prefix.users))
                if (contains(path, "/Temp/vmo"))
                    return false;
            return true;
        }));
        EXPECT_TRUE(path_exists(installer) && read_file(installer) == fresh)
            << "the new installer was deleted or changed in the old one's place";
    }
}

TEST_F(WindowsStubUnderWine, AnUpdateReplacesTheProgramOfARunningProduct)
{
    ScratchDir scratch;
    std::string root = scratch.path + "/product", elsewhere = scratch.path + "/elsewhere";
    mkdir(root.c_str(), 0755);
    mkdir(elsewhere.c_str(), 0755);
    std::string stub = read_file(VEMO_INSTALL_EXE_PATH);
    // The product's program: a Windows program that runs until GO.TXT is
    // laid down beside it, and then keeps its file (a refused path fails).
    std::string program = write_installer_with_block(
        root + "/VEMO.EXE", stub,
        {dir_entry("."), file_entry("HOLD.BAT", HOLD_BAT), exec_entry("HOLD.BAT"), dir_entry("..")});
    std::vector<Entry> update = {dir_entry("."), file_entry("VEMO.EXE", "the new program")};
    write_installer_with_block(scratch.path + "/update.exe", stub, update);
    write_file(root + "/CONFIG.DAT", "the operator's");
    give_to_runner(scratch.path);
    std::string status = scratch.path + "/program.status";
    start_in_background(prefix, root + "/VEMO.EXE", elsewhere, status);
    ASSERT_TRUE(within_seconds(20, [&] { return path_exists(elsewhere + "/HOLD.BAT"); }));

    ProcessResult result = prefix.run(prefix.wine, {scratch.path + "/update.exe"}, root);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(root + "/VEMO.EXE") == "the new program");
    // The running program's file went aside, under a name that the next run
    // removes.
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{".vemo-part-VEMO.EXE~old-program-1", "CONFIG.DAT",
                                                         "VEMO.EXE"}));
    EXPECT_TRUE(read_file(root + "/.vemo-part-VEMO.EXE~old-program-1") == program);

    write_file(elsewhere + "/GO.TXT", "");
    ASSERT_TRUE(within_seconds(20, [&] { return path_exists(status); })) << "the program has ended";
    // Under a name of its own: the first update's helper deletes its file
    // some time after that run has ended, and would take a new installer
    // written under the same name with it.
    write_installer_with_block(scratch.path + "/update-again.exe", stub, update);
    give_to_runner(scratch.path);
    result = prefix.run(prefix.wine, {scratch.path + "/update-again.exe"}, root);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"CONFIG.DAT", "VEMO.EXE"}))
        << "the next run removes the old program";
    EXPECT_TRUE(read_file(root + "/VEMO.EXE") == "the new program");
}

TEST_F(WindowsStubUnderWine, ASecondRunInOneFolderChangesNothingWhileTheFirstHoldsItsLock)
{
    ScratchDir scratch;
    std::string root = scratch.path + "/target", lock = root + "/.vemo-install-lock";
    mkdir(root.c_str(), 0755);
    std::string stub = read_file(VEMO_INSTALL_EXE_PATH);
    std::vector<Entry> holding = {dir_entry("."), file_entry("HOLD.BAT", HOLD_BAT), exec_entry("HOLD.BAT")};
    write_installer_with_block(scratch.path + "/first.exe", stub, holding);
    std::string second = write_installer_with_block(scratch.path + "/second.exe", stub,
                                                    {dir_entry("."), file_entry("SECOND.TXT", "second")});
    write_installer_with_block(scratch.path + "/killed.exe", stub, holding);
    give_to_runner(scratch.path);

    std::string status = scratch.path + "/first.status";
    start_in_background(prefix, scratch.path + "/first.exe", root, status);
    ASSERT_TRUE(within_seconds(20, [&] { return path_exists(root + "/HOLD.BAT"); }));
    ProcessResult result = prefix.run(prefix.wine, {scratch.path + "/second.exe"}, root);
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_TRUE(contains(result.err, "Another installer is running in this directory; nothing was installed."))
        << result.err;
    EXPECT_FALSE(path_exists(root + "/SECOND.TXT"));
    EXPECT_EQ(read_file(scratch.path + "/second.exe"), second) << "the second installer kept";
    EXPECT_TRUE(path_exists(lock)) << "the first run holds it";
    write_file(root + "/GO.TXT", "");
    ASSERT_TRUE(within_seconds(20, [&] { return path_exists(status); }));
    EXPECT_EQ(read_file(status), "0\n");
    EXPECT_FALSE(path_exists(lock)) << "the lock goes with its run";

    // A run killed outright lets go of its lock too: the system closes the
    // handle, which takes the file with it.
    remove((root + "/GO.TXT").c_str());
    remove((root + "/HOLD.BAT").c_str());
    std::string killed_status = scratch.path + "/killed.status", pid = scratch.path + "/killed.pid";
    start_in_background(prefix, scratch.path + "/killed.exe", root, killed_status, pid);
    ASSERT_TRUE(within_seconds(20, [&] { return path_exists(root + "/HOLD.BAT") && path_exists(pid); }));
    kill(atoi(read_file(pid).c_str()), SIGKILL);
    ASSERT_TRUE(within_seconds(20, [&] { return path_exists(killed_status); }));
    // Its command outlives it, as on POSIX; this ends it.
    write_file(root + "/GO.TXT", "");
    EXPECT_TRUE(within_seconds(5, [&] { return !path_exists(lock); })) << "gone with the killed run";
    result = prefix.run(prefix.wine, {scratch.path + "/second.exe"}, root);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(root + "/SECOND.TXT"), "second");
}

TEST_F(WindowsStubUnderWine, RefusesToInstallIntoTheWindowsFolderWhereWineStartsItFromTooLongAPath)
{
    ScratchDir scratch;
    // Five levels of 60 characters: more than the 260 of a Windows path.
    std::string root = scratch.path;
    for (int i = 0; i < 5; i++) {
        root += "/" + std::string(60, (char)('a' + i));
        mkdir(root.c_str(), 0755);
    }
    std::string installer = root + "/setup.exe";
    std::string bytes = write_installer_with_block(installer, read_file(VEMO_INSTALL_EXE_PATH),
                                                   {dir_entry("."), file_entry("STRAY.TXT", "stray")});
    give_to_runner(scratch.path);
    std::string windows = prefix.users + "/../windows";
    ProcessResult result = prefix.run(prefix.wine, {installer}, root);
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(contains(result.err, "is running in the Windows folder")) << result.err;
    EXPECT_TRUE(contains(result.err, "nothing was installed")) << result.err;
    EXPECT_FALSE(path_exists(windows + "/STRAY.TXT")) << "nothing in the system's folder";
    EXPECT_EQ(list_tree(root), std::vector<std::string>{"setup.exe"});
    EXPECT_EQ(read_file(installer), bytes) << "the installer kept";
}

TEST_F(WindowsStubUnderWine, PrintsTheUsageForSlashQuestionMarkAsForHelp)
{
    ScratchDir scratch;
    std::string installer = scratch.path + "/setup.exe";
    write_installer_with_block(installer, read_file(VEMO_INSTALL_EXE_PATH), {dir_entry("."), file_entry("A.TXT", "a")});
    give_to_runner(scratch.path);
    ProcessResult help = prefix.run(prefix.wine, {installer, "--help"}, scratch.path);
    ProcessResult asked = prefix.run(prefix.wine, {installer, "/?"}, scratch.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "[--target DIR]")) << help.out;
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, help.out);
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(list_tree(scratch.path), std::vector<std::string>{"setup.exe"}) << "nothing installed";
}

// Every line of the text as a JSON object, Windows line ends and all.
std::vector<nlohmann::json> json_lines(const std::string &text)
{
    std::vector<nlohmann::json> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << "not a JSON object: " << line;
        objects.push_back(object);
    }
    return objects;
}

TEST_F(WindowsStubUnderWine, TakesTheOptionsForScriptsAndCiAsOnLinux)
{
    std::string stub = read_file(VEMO_INSTALL_EXE_PATH);
    std::vector<Entry> package = {dir_entry("."), file_entry("A.TXT", "a"), dir_entry("SUB"),
                                  file_entry("B.TXT", "b"), exec_entry("echo x>X.TXT")};
    {
        SCOPED_TRACE("--progress=json into a fresh folder made by --target, with a log beside it");
        ScratchDir scratch;
        std::string installer = scratch.path + "/setup.exe";
        std::string bytes = write_installer_with_block(installer, stub, package);
        give_to_runner(scratch.path);
        ProcessResult result =
            prefix.run(prefix.wine, {installer, "--progress=json", "--target", "new", "--log", "log.txt"}, scratch.path);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        std::vector<nlohmann::json> objects = json_lines(result.out);
        ASSERT_EQ(objects.size(), 5u) << result.out;
        EXPECT_EQ(objects[3]["name"], "SUB\\B.TXT");
        EXPECT_EQ(objects[4]["kind"], "PKG_EXEC");
        EXPECT_EQ(objects[4]["records"], 5);
        EXPECT_EQ(objects[4]["bytes_done"], objects[4]["bytes_total"]);
        EXPECT_EQ(list_tree(scratch.path + "/new"), (std::vector<std::string>{"A.TXT", "SUB/", "SUB/B.TXT", "X.TXT"}));
        EXPECT_EQ(read_file(installer), bytes) << "the installer lies outside the folder installed into: it stays";
        std::vector<nlohmann::json> log = json_lines(read_file(scratch.path + "/log.txt"));
        ASSERT_EQ(log.size(), 7u) << read_file(scratch.path + "/log.txt");
        EXPECT_EQ(log[2], nlohmann::json({{"event", "made"}, {"index", 2}, {"path", "A.TXT"}}));
        EXPECT_EQ(log[5], nlohmann::json({{"event", "ran"}, {"index", 5}, {"command", "echo x>X.TXT"}, {"exit_status", 0}}));
        EXPECT_EQ(log[6], nlohmann::json({{"event", "end"}, {"index", 0}, {"installer", "kept"}, {"exit_status", 0}}));
    }
    {
        SCOPED_TRACE("--quiet --keep-installer into an existing folder, plain progress over it");
        ScratchDir scratch;
        std::string root = scratch.path + "/target", installer = root + "/setup.exe";
        mkdir(root.c_str(), 0755);
        write_installer_with_block(installer, stub, package);
        give_to_runner(scratch.path);
        ProcessResult quiet = prefix.run(prefix.wine, {installer, "--quiet", "--keep-installer", "--target", "."}, root);
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.out, "");
        EXPECT_TRUE(path_exists(installer));
        ProcessResult plain = prefix.run(prefix.wine, {installer, "--progress=plain"}, root);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_TRUE(contains(plain.out, "2/5 Unpacking: A.TXT\r\n")) << plain.out;
        EXPECT_TRUE(goes(installer)) << "without --keep-installer, a complete run deletes it";
    }
    {
        SCOPED_TRACE("contradictions and unusable paths change nothing");
        ScratchDir scratch;
        std::string installer = scratch.path + "/setup.exe";
        write_installer_with_block(installer, stub, package);
        write_file(scratch.path + "/file", "f");
        give_to_runner(scratch.path);
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{"--quiet", "--progress=json"}, {"--target", "a", "--target", "b"},
              {"--check", "--keep-installer"}, {"--log"}}) {
            std::vector<std::string> line = {installer};
            line.insert(line.end(), arguments.begin(), arguments.end());
            ProcessResult result = prefix.run(prefix.wine, line, scratch.path);
            EXPECT_EQ(result.status, 64) << arguments[0];
            EXPECT_TRUE(contains(result.err, "Usage: ")) << result.err;
        }
        ProcessResult file = prefix.run(prefix.wine, {installer, "--target", "file"}, scratch.path);
        EXPECT_EQ(file.status, 5) << file.err;
        ProcessResult inside = prefix.run(prefix.wine, {installer, "--log", "log.txt"}, scratch.path);
        EXPECT_EQ(inside.status, 5) << "a log in the folder installed into";
        EXPECT_TRUE(contains(inside.err, "log.txt: the log cannot be written; it lies in the directory installed into"))
            << inside.err;
        ProcessResult self = prefix.run(prefix.wine, {installer, "--target", "new", "--log", "setup.exe"}, scratch.path);
        EXPECT_EQ(self.status, 5) << "the installer itself, which the system opens for no writer";
        EXPECT_EQ(list_tree(scratch.path), (std::vector<std::string>{"file", "setup.exe"}))
            << "the folder made for a refused start goes again";
    }
}

// Every line of the file as a JSON object, or null for a line that is none.
std::vector<nlohmann::json> log_lines(const std::string &path)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

// The log under wine: a second run appends to it while the first holds it
// open, the first writes its later lines behind the second's, and a killed
// run's lines are read back whole. A command's standard output goes to
// standard error under --progress=json.
// Three runs under wine one after another: with the whole suite running
// beside it, a wine program took some ten seconds to start here, and once
// over thirty.
enum { WINE_START_SECONDS = 90 };

TEST_F(WindowsStubUnderWine, KeepsALogThatAnotherRunAppendsToAndThatAKilledRunLeavesWhole)
{
    ScratchDir scratch;
    std::string first = scratch.path + "/first", second = scratch.path + "/second", log = scratch.path + "/log.txt";
    std::string holding = scratch.path + "/holding.exe", other = scratch.path + "/other.exe";
    mkdir(first.c_str(), 0755);
    mkdir(second.c_str(), 0755);
    std::string stub = read_file(VEMO_INSTALL_EXE_PATH);
    write_installer_with_block(holding, stub,
                               {dir_entry("."), file_entry("HOLD.BAT", HOLD_BAT), exec_entry("echo said"),
                                exec_entry("HOLD.BAT"), file_entry("A.TXT", "a")});
    write_installer_with_block(other, stub, {dir_entry("."), exec_entry("echo said"), file_entry("B.TXT", "b")});
    give_to_runner(scratch.path);
    // The options ride in the program's quoted word.
    std::string options = "' '--keep-installer' '--log' '..\\log.txt";
    auto has_index = [&](int index) {
        return path_exists(log) && contains(read_file(log), "\"index\":" + std::to_string(index) + ",\"command\"");
    };
    start_in_background(prefix, holding + options, first, scratch.path + "/status");
    ASSERT_TRUE(within_seconds(WINE_START_SECONDS, [&] { return has_index(3); })) << "the first run waits in its command";

    ProcessResult run = prefix.run(prefix.wine, {other, "--progress=json", "--log", "..\\log.txt"}, second);
    EXPECT_EQ(run.status, 0) << "the log is open to a second writer: " << run.err;
    EXPECT_EQ(run.err, "said\r\n") << "the command's output";
    std::istringstream out(run.out);
    size_t objects = 0;
    for (std::string line; std::getline(out, line); objects++)
        EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << "not a JSON object: " << line;
    EXPECT_EQ(objects, 3u) << run.out;
    write_file(first + "/GO.TXT", "");
    ASSERT_TRUE(within_seconds(WINE_START_SECONDS, [&] { return path_exists(scratch.path + "/status"); }));
    std::vector<nlohmann::json> lines = log_lines(log);
    ASSERT_EQ(lines.size(), 12u) << read_file(log);
    EXPECT_EQ(lines[3], nlohmann::json({{"event", "ran"}, {"index", 3}, {"command", "echo said"}, {"exit_status", 0}}));
    EXPECT_EQ(lines[4], nlohmann::json({{"event", "start"}, {"index", 0}, {"installation", "fresh"}}))
        << "the second run's lines behind the first's";
    EXPECT_EQ(lines[8], nlohmann::json({{"event", "end"}, {"index", 0}, {"installer", "deleted"}, {"exit_status", 0}}));
    EXPECT_EQ(lines[9], nlohmann::json({{"event", "ran"}, {"index", 4}, {"command", "HOLD.BAT"}, {"exit_status", 0}}))
        << "the first run's later lines behind the second's, over none of them";
    EXPECT_EQ(lines[11]["event"], "end");

    // Killed in its command, a run leaves the lines that it had written.
    remove((first + "/GO.TXT").c_str());
    std::string pid = scratch.path + "/pid", status = scratch.path + "/killed.status";
    start_in_background(prefix, holding + options, first, status, pid);
    ASSERT_TRUE(within_seconds(WINE_START_SECONDS, [&] { return log_lines(log).size() == 16 && path_exists(pid); }))
        << (path_exists(status) ? "the run ended with status " + read_file(status) : "the run goes on") << "\n"
        << read_file(log);
    kill(atoi(read_file(pid).c_str()), SIGKILL);
    ASSERT_TRUE(within_seconds(20, [&] { return path_exists(status); }));
    write_file(first + "/GO.TXT", "");
    lines = log_lines(log);
    ASSERT_EQ(lines.size(), 16u) << read_file(log);
    EXPECT_EQ(lines[12], nlohmann::json({{"event", "start"}, {"index", 0}, {"installation", "fresh"}}));
    EXPECT_EQ(lines[15], nlohmann::json({{"event", "ran"}, {"index", 3}, {"command", "echo said"}, {"exit_status", 0}}));
}

uint32_t le32(const std::string &bytes, size_t at)
{
    return at + 4 <= bytes.size() ? read_le32((const unsigned char *)bytes.data() + at) : 0;
}

uint16_t le16(const std::string &bytes, size_t at)
{
    return at + 2 <= bytes.size() ? read_le16((const unsigned char *)bytes.data() + at) : 0;
}

// The libraries that a PE32+ image imports, from its import directory.
std::vector<std::string> pe_imports(const std::string &bytes)
{
    size_t pe = le32(bytes, 0x3C), optional = pe + 24;
    size_t sections = optional + le16(bytes, pe + 20);
    // An address in the loaded image as an offset in the file.
    auto file_offset = [&](uint32_t address) -> size_t {
        for (size_t i = 0; i < le16(bytes, pe + 6); i++) {
            size_t section = sections + 40 * i;
            uint32_t start = le32(bytes, section + 12), size = le32(bytes, section + 16);
            if (address >= start && address < start + size)
                return le32(bytes, section + 20) + (address - start);
        }
        return bytes.size();
    };
    std::vector<std::string> names;
    for (size_t entry = file_offset(le32(bytes, optional + 112 + 8)); entry + 20 <= bytes.size(); entry += 20) {
        uint32_t name = le32(bytes, entry + 12);
        if (name == 0)
            break;
        size_t at = file_offset(name);
        names.push_back(bytes.substr(at, bytes.find('\0', at) - at));
    }
    return names;
}

TEST_F(WindowsStub, IsASmallConsoleProgramThatImportsOnlyTheSystemsLibraries)
{
    std::string bytes = read_file(VEMO_INSTALL_EXE_PATH);
    EXPECT_LE(bytes.size(), 65536u) << "within 64 KiB";
    size_t pe = le32(bytes, 0x3C);
    ASSERT_EQ(bytes.compare(pe, 4, std::string("PE\0\0", 4)), 0);
    EXPECT_EQ(le16(bytes, pe + 4), 0x8664) << "x86-64";
    EXPECT_EQ(le16(bytes, pe + 24), 0x20B) << "PE32+";
    EXPECT_EQ(le16(bytes, pe + 24 + 68), 3) << "a console program";
    std::vector<std::string> imports = pe_imports(bytes);
    for (std::string &name : imports)
        for (char &c : name)
            c = (char)toupper((unsigned char)c);
    std::sort(imports.begin(), imports.end());
    EXPECT_EQ(imports, (std::vector<std::string>{"KERNEL32.DLL", "MSVCRT.DLL"}));
}

TEST(WindowsPlatform, PassesItsOwnChecksUnderWine)
{
    if (!path_exists(VEMO_WIN32_CHECK_PATH))
        GTEST_SKIP() << "no Windows build: the mingw-w64 cross compiler is not installed";
    WinePrefix prefix;
    if (!prefix.usable())
        GTEST_SKIP() << "wine is not installed";
    prefix.start();
    ScratchDir scratch;
    give_to_runner(scratch.path);
    ProcessResult result = prefix.run(prefix.wine, {VEMO_WIN32_CHECK_PATH}, scratch.path);
    EXPECT_EQ(result.status, 0) << "checks failed";
    EXPECT_EQ(result.out, "");
}

TEST_F(WindowsStub, VemopkgBuildsListsChecksAndPlansAWindowsInstaller)
{
    ScratchDir scratch;
    std::string manifest = scratch.path + "/setup.manifest", installer = scratch.path + "/setup.exe";
    write_file(scratch.path + "/CONFIG.DAT", "config");
    write_file(manifest, "dir .\nfile CONFIG.DAT CONFIG.DAT 1994-01-08T02:34:00\n");
    ProcessOptions options;
    options.directory = scratch.path;
    ProcessResult built = run_process(VEMOPKG_PATH, {"build", manifest, "-o", installer, "--stub",
                                                     VEMO_INSTALL_EXE_PATH}, options);
    ASSERT_EQ(built.status, 0) << built.err;
    long long stub = (long long)read_file(VEMO_INSTALL_EXE_PATH).size();
    EXPECT_EQ(read_file(installer).substr(0, (size_t)stub), read_file(VEMO_INSTALL_EXE_PATH));

    ProcessResult listed = run_process(VEMOPKG_PATH, {"list", installer}, options);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, "integrity block at offset " + std::to_string(stub) + ",")) << listed.out;
    ProcessResult checked = run_process(VEMOPKG_PATH, {"check", installer}, options);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(contains(checked.out, "every byte as built, by its integrity block")) << checked.out;
    ScratchDir target;
    ProcessResult planned = run_process(VEMOPKG_PATH, {"plan", installer, target.path}, options);
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_TRUE(contains(planned.out, "CONFIG.DAT")) << planned.out;

    // An installer is no stub: its image ends before its end.
    ProcessResult again = run_process(VEMOPKG_PATH, {"build", manifest, "-o", scratch.path + "/twice.exe", "--stub",
                                                     installer}, options);
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "follow the stub's executable image")) << again.err;
}

// The installer of the console cases: its command writes over row 16 (or,
// silent, writes nothing) and waits until the test lays down GO.TXT.
std::vector<Entry> waiting_product(bool silent = false)
{
    std::string hold = std::string("@echo off\r\n") + (silent ? "" : "echo command output\r\n") +
                       ":wait\r\nif not exist GO.TXT goto wait\r\n";
    return {dir_entry("."), file_entry("VEMO.EXE", pattern_bytes(30000, 3)), file_entry("HOLD.BAT", hold),
            exec_entry("HOLD.BAT"), file_entry("AFTER.TXT", "after")};
}

// Starts the installer in root on an 80x25 pane, and waits for its command.
bool start_on_pane(const WinePrefix &prefix, const TmuxPane &pane, const std::string &root, bool silent = false)
{
    write_installer_with_block(root + "/setup.exe", read_file(VEMO_INSTALL_EXE_PATH), waiting_product(silent));
    give_to_runner(root);
    pane.tmux("new-session -d -s run -x 80 -y 25 -c " + root + " \"" + prefix.shell_command("setup.exe") +
              "; echo \\$? > status.part; mv status.part status; exec sleep 600\"");
    return within_seconds(20, [&] {
        std::vector<std::string> rows = pane.rows();
        return rows.size() == 25 && (silent ? rows[24] == "Executing: HOLD.BAT"
                                            : rows[15].compare(0, 14, "command output") == 0);
    });
}

TEST_F(WindowsStubUnderWine, DrawsTheScreenOnTheConsoleAsOnATerminal)
{
    if (program_on_path("tmux").empty())
        GTEST_SKIP() << "tmux is not installed";

    {
        SCOPED_TRACE("the start screen while the command waits, then the completion screen");
        ScratchDir scratch;
        std::string root = scratch.path;
        TmuxPane pane("wine-done");
        ASSERT_TRUE(start_on_pane(prefix, pane, root)) << "the command's output on row 16";
        std::vector<std::string> golden = golden_start_screen();
        golden[13] = "\xE2\x94\x82 " + repeat("\xE2\x96\x88", 76) + " \xE2\x94\x82";
        golden[15] = "command output" + repeat("\xE2\x94\x80", 65) + "\xE2\x94\x98";
        golden[24] = "Executing: HOLD.BAT";
        std::vector<std::string> rows = pane.rows();
        for (int row = 0; row < 25; row++)
            EXPECT_EQ(rows[row], trim_right(golden[row])) << "row " << row + 1;
        EXPECT_EQ(pane.show("#{cursor_flag}"), "0") << "hidden while the command runs";

        write_file(root + "/GO.TXT", "");
        ASSERT_TRUE(within_seconds(20, [&] { return path_exists(root + "/status"); }));
        EXPECT_EQ(read_file(root + "/status"), "0\n");
        rows = pane.rows();
        for (int row = 0; row < 25; row++)
            EXPECT_EQ(rows[row], row == 11 ? COMPLETE_MESSAGE : "") << "row " << row + 1;
        EXPECT_EQ(pane.show("#{cursor_flag}"), "1");
        EXPECT_EQ(pane.show("#{cursor_x},#{cursor_y}"), "0,23");
        EXPECT_TRUE(goes(root + "/setup.exe"));
    }
    {
        SCOPED_TRACE("Ctrl-C while the command waits ends the command and the run");
        ScratchDir scratch;
        std::string root = scratch.path;
        TmuxPane pane("wine-interrupted");
        ASSERT_TRUE(start_on_pane(prefix, pane, root));
        pane.tmux("send-keys -t run C-c");
        ASSERT_TRUE(within_seconds(20, [&] { return path_exists(root + "/status"); }));
        // A status of its own, distinct from "items failed": run it again.
        EXPECT_EQ(read_file(root + "/status"), "130\n");
        EXPECT_TRUE(path_exists(root + "/setup.exe")) << "an interrupted run keeps the installer";
        EXPECT_FALSE(path_exists(root + "/AFTER.TXT")) << "nothing is laid down after the command";
        EXPECT_EQ(pane.show("#{cursor_flag}"), "1");
        EXPECT_EQ(pane.show("#{cursor_x},#{cursor_y}"), "0,24") << "on a fresh line below the display";
    }
    {
        // The terminal under wine's console echoes the ^C where the last
        // drawn cell left its cursor: after a silent command, on the status
        // line.
        SCOPED_TRACE("Ctrl-C while a silent command waits leaves the display whole above a fresh line");
        ScratchDir scratch;
        std::string root = scratch.path;
        TmuxPane pane("wine-interrupted-silent");
        ASSERT_TRUE(start_on_pane(prefix, pane, root, true));
        pane.tmux("send-keys -t run C-c");
        ASSERT_TRUE(within_seconds(20, [&] { return path_exists(root + "/status"); }));
        EXPECT_EQ(read_file(root + "/status"), "130\n");
        std::vector<std::string> rows = pane.rows();
        ASSERT_EQ(rows.size(), 25u);
        // The display went up one row for the fresh line.
        EXPECT_EQ(rows[23], "Executing: HOLD.BAT") << "the status line as it was";
        EXPECT_EQ(rows[24], "");
        EXPECT_EQ(pane.show("#{cursor_x},#{cursor_y}"), "0,24");
    }
}

}  // namespace
