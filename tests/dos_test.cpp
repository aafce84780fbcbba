// The DOS stub, build/vemo-install-dos.exe, run in DOSBox with no display
// and checked from Linux: the tree and its bytes, keep and replace, a
// command run in the installation folder, the installer gone, the exit
// status (a batch file turns ERRORLEVEL into a file), and the final screen
// read from video memory by a small COM program (tests/dos/screendump.asm).
// DOSBox stores no stamps and DOS does not redirect standard error, so a
// loader of ours (tests/dos/int21log.asm) logs the installer's INT 21h
// calls: the stamps it sets and the lines it writes to standard error.
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

namespace {

// What a run in DOSBox left: the installer's exit status (-1 when the
// batch never recorded one) and the screen as the video memory held it.
struct DosRun {
    int status = -1;
    std::string cells;  // 25 rows of 80 characters, code page 437
    int cursor_column = 0, cursor_row = 0;  // 1-based
    int shape_start = 0, shape_end = 0;
    std::string row(int number) const { return cells.substr((size_t)(number - 1) * 80, 80); }
    std::string int21_log;  // what D:\L.COM wrote, when a line ran it
};

// One INT 21h call that the loader logged.
struct DosCall {
    int function = 0, al = 0;
    bool carry = false;
    unsigned ax = 0, bx = 0, cx = 0, dx = 0;  // AX after the call, the others before
    std::string name, new_name;               // for a write to handle 2: the text
};

// The calls in the loader's log, in the order they were made.
std::vector<DosCall> read_calls(const std::string &log)
{
    const size_t record = 172;
    std::vector<DosCall> calls;
    if (log.size() < 2) {
        ADD_FAILURE() << "no INT 21h log";
        return calls;
    }
    size_t count = (unsigned char)log[0] | (unsigned char)log[1] << 8;
    EXPECT_EQ(log.size(), 2 + count * record + 4);
    EXPECT_LT(count, 200u) << "the log is full: calls were left out";
    auto word = [&](size_t at) { return (unsigned)((unsigned char)log[at] | (unsigned char)log[at + 1] << 8); };
    for (size_t at = 2; at + record <= 2 + count * record && at + record <= log.size(); at += record) {
        DosCall call;
        call.function = (unsigned char)log[at];
        call.al = (unsigned char)log[at + 1];
        call.carry = word(at + 2) != 0;
        call.ax = word(at + 4);
        call.bx = word(at + 6);
        call.cx = word(at + 8);
        call.dx = word(at + 10);
        if (call.function == 0x40)
            call.name = log.substr(at + 12, std::min<size_t>(call.cx, 159));
        else {
            call.name = log.substr(at + 12, 80).c_str();
            call.new_name = log.substr(at + 92, 80).c_str();
        }
        calls.push_back(call);
    }
    return calls;
}

// What the loader saw of the INT 24h handler that it called: its answer
// (-1 when none was called), whether it changed a register that it must
// keep, and whether it made a DOS call that it may not make.
struct CriticalAnswer {
    int answer = -1;
    bool clobbered = false, forbidden_call = false;
};

CriticalAnswer critical_answer(const std::string &log)
{
    CriticalAnswer seen;
    if (log.size() < 4)
        return seen;
    std::string trailer = log.substr(log.size() - 4);
    seen.answer = (unsigned char)trailer[0] == 0xFF ? -1 : (unsigned char)trailer[0];
    seen.clobbered = trailer[1] != 0;
    seen.forbidden_call = trailer[2] != 0;
    return seen;
}

// The position (1-based), among the calls that the loader's /W, /C and /B
// count, of the first one on the file of that name: a create of it, or a
// write to the handle that its create gave.
int nth_call_on(const std::vector<DosCall> &calls, char kind, const std::string &name)
{
    std::map<unsigned, std::string> handles;
    int counted = 0;
    for (const DosCall &call : calls) {
        bool create = call.function == 0x3C || call.function == 0x5B;
        bool file_write = call.function == 0x40 && call.bx >= 5;
        if ((kind == 'C' && create) || (kind != 'C' && file_write))
            counted++;
        if (create && !call.carry)
            handles[call.ax] = call.name;
        std::string on = create ? call.name : file_write ? handles[call.bx] : "";
        if ((kind == 'C' ? create : file_write) && contains(on, name))
            return counted;
    }
    ADD_FAILURE() << "no call on " << name;
    return 0;
}

// What the installer wrote to standard error.
std::string standard_error(const std::vector<DosCall> &calls)
{
    std::string text;
    for (const DosCall &call : calls)
        if (call.function == 0x40 && call.bx == 2)
            text += call.name;
    return text;
}

// Runs the batch lines in DOSBox with the installation folder as drive C:
// (the current drive) and a tools folder as D:, then records the status of
// the last line and dumps the screen.
// The screen that the dump tool wrote to path.
DosRun read_screen(const std::string &path)
{
    DosRun run;
    std::string screen = path_exists(path) ? read_file(path) : "";
    if (screen.size() == 6 + 4000) {
        run.cursor_column = (unsigned char)screen[2] + 1;
        run.cursor_row = (unsigned char)screen[3] + 1;
        run.shape_end = (unsigned char)screen[4];
        run.shape_start = (unsigned char)screen[5];
        for (size_t i = 6; i < screen.size(); i += 2)
            run.cells += screen[i];
    } else {
        ADD_FAILURE() << "no screen dump at " << path;
        run.cells = std::string(2000, ' ');
    }
    return run;
}

// D:\S D:\M.BIN as a package command dumps the screen while it holds the
// run; that dump lands in during_command. mount_c is DOSBox's command that
// makes drive C:, a folder's or a disk image's; more_tools (host file, DOS
// name) go on D: too.
DosRun run_on_drive(const std::string &mount_c, const std::vector<std::string> &lines, DosRun *during_command = 0,
                    const std::vector<std::pair<std::string, std::string>> &more_tools = {})
{
    ScratchDir tools;
    std::string batch = "@echo off\r\nC:\r\ncd \\\r\n";
    for (const std::string &line : lines)
        batch += line + "\r\n";
    // IF ERRORLEVEL n holds for n and above; a redirection on an IF line
    // would be opened whatever the condition, so each status has a label.
    for (int n = 255; n >= 0; n--)
        batch += "IF ERRORLEVEL " + std::to_string(n) + " GOTO E" + std::to_string(n) + "\r\n";
    for (int n = 255; n >= 0; n--)
        batch += ":E" + std::to_string(n) + "\r\necho " + std::to_string(n) + "> D:\\STATUS.TXT\r\nGOTO DUMP\r\n";
    batch += ":DUMP\r\nD:\\SCRDUMP.COM D:\\SCREEN.BIN\r\n";
    write_file(tools.path + "/RUN.BAT", batch);
    write_file(tools.path + "/SCRDUMP.COM", read_file(VEMO_SCREENDUMP_PATH));
    // The same under a name short enough for a package command.
    write_file(tools.path + "/S.COM", read_file(VEMO_SCREENDUMP_PATH));
    write_file(tools.path + "/L.COM", read_file(VEMO_INT21LOG_PATH));
    write_file(tools.path + "/BRK.COM", read_file(VEMO_BREAK_PATH));
    for (const auto &tool : more_tools)
        write_file(tools.path + "/" + tool.second, read_file(tool.first));
    write_file(tools.path + "/DOSBOX.CON",
               "[sdl]\noutput=surface\n[cpu]\ncycles=max\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n");
    ProcessOptions options;
    options.environment = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "HOME=" + tools.path};
    // Without CALL the batch never comes back to the exit, and DOSBox
    // would run on: the timeout only stops a hung installer.
    ProcessResult result = run_process(
        "/usr/bin/timeout", {"120", program_on_path("dosbox"), "-conf", tools.path + "/DOSBOX.CON", "-noconsole",
                             "-exit", "-c", mount_c, "-c", "mount d " + tools.path, "-c",
                             "CALL D:\\RUN.BAT", "-c", "exit"},
        options);
    EXPECT_EQ(result.status, 0) << "DOSBox did not end by itself\n" << result.err;
    DosRun run = read_screen(tools.path + "/SCREEN.BIN");
    if (path_exists(tools.path + "/STATUS.TXT"))
        run.status = atoi(read_file(tools.path + "/STATUS.TXT").c_str());
    if (path_exists(tools.path + "/INT21.LOG"))
        run.int21_log = read_file(tools.path + "/INT21.LOG");
    if (during_command && path_exists(tools.path + "/M.BIN"))
        *during_command = read_screen(tools.path + "/M.BIN");
    return run;
}

DosRun run_in_dosbox(const std::string &folder, const std::vector<std::string> &lines,
                     DosRun *during_command = 0)
{
    return run_on_drive("mount c " + folder, lines, during_command);
}

std::string mkfs_fat()
{
    return path_exists("/usr/sbin/mkfs.fat") ? "/usr/sbin/mkfs.fat" : program_on_path("mkfs.fat");
}

bool fat_tools_missing()
{
    return mkfs_fat().empty() || program_on_path("mcopy").empty();
}

// Makes a 360 KB floppy image holding each (host file, DOS name) pair.
void make_floppy(const std::string &image, const std::vector<std::pair<std::string, std::string>> &files)
{
    ASSERT_EQ(run_process(mkfs_fat(), {"-C", image, "360"}, ProcessOptions()).status, 0);
    for (const auto &file : files)
        ASSERT_EQ(run_process(program_on_path("mcopy"), {"-i", image, file.first, "::" + file.second},
                              ProcessOptions())
                      .status,
                  0);
}

// A file's bytes on a floppy image, and its attributes as mattrib shows them.
std::string floppy_file(const std::string &image, const std::string &name)
{
    return run_process(program_on_path("mtype"), {"-i", image, "::" + name}, ProcessOptions()).out;
}

std::string floppy_attributes(const std::string &image, const std::string &name)
{
    return run_process(program_on_path("mattrib"), {"-i", image, "::" + name}, ProcessOptions()).out;
}

class Dos : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (program_on_path("dosbox").empty())
            GTEST_SKIP() << "dosbox is not installed (Debian package dosbox)";
        if (!path_exists(VEMO_SCREENDUMP_PATH) || !path_exists(VEMO_INT21LOG_PATH) || !path_exists(VEMO_BREAK_PATH))
            GTEST_SKIP() << "nasm was not there to build the DOS test tools (Debian package nasm)";
        if (!path_exists(VEMO_INSTALL_DOS_PATH))
            GTEST_SKIP() << "the DOS stub was not built";
    }

    // A small product: a keep section with CONFIG.DAT and a data file, a
    // replace section with a program in the root and a file in a
    // subdirectory, a command that leaves a file where it runs, and one
    // that dumps the screen while it holds the run.
    void build_installer(const std::string &path, const std::vector<std::string> &options = {})
    {
        write_file(sources.path + "/CONFIG.DAT", "packaged config\r\n");
        write_file(sources.path + "/USERS.DAT", "packaged users\r\n");
        write_file(sources.path + "/VEMO.EXE", program);
        write_file(sources.path + "/ENGLISH.LNG", language);
        write_file(sources.path + "/p.manifest",
                   "keep\ndir .\nfile CONFIG.DAT CONFIG.DAT\nfile USERS.DAT USERS.DAT\n"
                   "replace\ndir .\nfile VEMO.EXE VEMO.EXE\ndir LANGUAGE\nfile ENGLISH.LNG ENGLISH.LNG\n"
                   "exec ECHO R>R.TXT\nexec D:\\S D:\\M.BIN\n");
        std::vector<std::string> arguments = {"build", sources.path + "/p.manifest", "-o", path,
                                              "--stub", VEMO_INSTALL_DOS_PATH};
        arguments.insert(arguments.end(), options.begin(), options.end());
        ProcessResult built = run_process(VEMOPKG_PATH, arguments, ProcessOptions());
        ASSERT_EQ(built.status, 0) << built.err;
    }

    ScratchDir sources, target;
    std::string program = pattern_bytes(40000, 1);  // more than three copy chunks
    std::string language = pattern_bytes(9000, 2);
};

TEST_F(Dos, FreshInstallationLaysDownTheTreeRunsTheCommandAndEndsOnTheCompletionScreen)
{
    build_installer(target.path + "/INSTALL.EXE");
    int64_t length = (int64_t)read_file(target.path + "/INSTALL.EXE").size();
    DosRun during;
    DosRun run = run_in_dosbox(target.path, {"INSTALL.EXE"}, &during);
    EXPECT_EQ(run.status, 0);
    // While the last command runs: the frame, the bar as far as the last
    // file's content (two commands and the trailer behind it), the status
    // line, the cursor hidden where the command's output begins.
    EXPECT_EQ(during.row(12), "\xDA" + std::string(78, '\xC4') + "\xBF");
    EXPECT_EQ(during.row(13), "\xB3 0%" + std::string(34, ' ') + "50%" + std::string(33, ' ') + "100% \xB3");
    int cells = (int)((length - 4 - 2 * PACKAGE_RECORD_SIZE) * 77 / length);
    EXPECT_EQ(during.row(14), "\xB3 " + std::string(cells, '\xDB') + std::string(76 - cells, '\xB1') + " \xB3");
    EXPECT_EQ(during.row(24), std::string(80, '\xC4'));
    std::string status = "Executing: D:\\S D:\\M.BIN";
    EXPECT_EQ(during.row(25), status + std::string(80 - status.size(), ' '));
    EXPECT_EQ(during.cursor_column, 1);
    EXPECT_EQ(during.cursor_row, 16);
    EXPECT_TRUE(during.shape_start & 0x30) << "the cursor is hidden during the run";
    EXPECT_EQ(list_tree(target.path),
              (std::vector<std::string>{"CONFIG.DAT", "LANGUAGE/", "LANGUAGE/ENGLISH.LNG", "R.TXT", "USERS.DAT",
                                        "VEMO.EXE"}))
        << "the installer deletes itself, and its marker and lock go";
    EXPECT_EQ(read_file(target.path + "/CONFIG.DAT"), "packaged config\r\n");
    EXPECT_TRUE(read_file(target.path + "/VEMO.EXE") == program);
    EXPECT_TRUE(read_file(target.path + "/LANGUAGE/ENGLISH.LNG") == language);
    EXPECT_EQ(read_file(target.path + "/R.TXT"), "R\r\n") << "the command ran in the installation folder";
    // The completion screen: blank but for row 12, the cursor at (1, 24).
    std::string complete = "Installation complete. Type VEMO <\xC4\xD9 to start.";
    EXPECT_EQ(run.row(12), complete + std::string(80 - complete.size(), ' '));
    for (int row = 1; row <= 25; row++) {
        if (row != 12) {
            EXPECT_EQ(run.row(row), std::string(80, ' ')) << "row " << row;
        }
    }
    EXPECT_EQ(run.cursor_column, 1);
    EXPECT_EQ(run.cursor_row, 24);
    EXPECT_FALSE(run.shape_start & 0x30) << "the cursor is visible again";
}

TEST_F(Dos, UpdateInstallationKeepsTheSetupAndReplacesThePrograms)
{
    build_installer(target.path + "/INSTALL.EXE");
    write_file(target.path + "/CONFIG.DAT", "my own settings\r\n");
    write_file(target.path + "/VEMO.EXE", "old program");
    DosRun run = run_in_dosbox(target.path, {"INSTALL.EXE"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(target.path + "/CONFIG.DAT"), "my own settings\r\n");
    EXPECT_FALSE(path_exists(target.path + "/USERS.DAT")) << "an update skips the keep section";
    EXPECT_TRUE(read_file(target.path + "/VEMO.EXE") == program) << "replaced: DOS deletes, then renames";
    EXPECT_TRUE(read_file(target.path + "/LANGUAGE/ENGLISH.LNG") == language);
    EXPECT_FALSE(path_exists(target.path + "/INSTALL.EXE"));
}

TEST_F(Dos, ASignedInstallerInstallsAsAnUnsignedOne)
{
    std::string key = sources.path + "/key";
    ASSERT_EQ(run_process(VEMOPKG_PATH, {"keygen", key}, ProcessOptions()).status, 0);
    std::string installer = target.path + "/INSTALL.EXE";
    build_installer(installer, {"--sign", key});
    ProcessResult verified = run_process(VEMOPKG_PATH, {"verify", "--key", key + ".pub", installer}, ProcessOptions());
    ASSERT_EQ(verified.status, 0) << verified.err;
    DosRun run = run_in_dosbox(target.path, {"INSTALL.EXE"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(list_tree(target.path),
              (std::vector<std::string>{"CONFIG.DAT", "LANGUAGE/", "LANGUAGE/ENGLISH.LNG", "R.TXT", "USERS.DAT",
                                        "VEMO.EXE"}));
    EXPECT_TRUE(read_file(target.path + "/VEMO.EXE") == program);
}

TEST_F(Dos, DamagedInstallersAreRefusedBeforeAnything)
{
    ScratchDir built;
    build_installer(built.path + "/INSTALL.EXE");
    std::string whole = read_file(built.path + "/INSTALL.EXE");
    struct Case {
        const char *what;
        std::string bytes;
    };
    std::string changed = whole;
    changed[whole.size() - 100] ^= 0x01;
    Case cases[] = {
        {"cut inside a content", whole.substr(0, whole.size() - 5000)},
        {"cut inside the trailer", whole.substr(0, whole.size() - 2)},
        {"one changed content byte, found by the integrity block", changed},
    };
    for (const Case &c : cases) {
        ScratchDir folder;
        write_file(folder.path + "/INSTALL.EXE", c.bytes);
        DosRun run = run_in_dosbox(folder.path, {"INSTALL.EXE"});
        EXPECT_EQ(run.status, 2) << c.what;
        EXPECT_EQ(list_tree(folder.path), std::vector<std::string>{"INSTALL.EXE"}) << c.what;
        EXPECT_TRUE(read_file(folder.path + "/INSTALL.EXE") == c.bytes) << c.what;
    }
}

TEST_F(Dos, AnInstallerOf2GiBOrMoreIsRefusedAsUnreadableNotCutShort)
{
    // DOS's offsets are 32-bit: a file past 2 GiB - 1 would read as a
    // negative or a wrapped length. A sparse file takes no room on the disk.
    build_installer(target.path + "/INSTALL.EXE");
    std::string installer = target.path + "/INSTALL.EXE";
    ASSERT_EQ(truncate(installer.c_str(), (off_t)1 << 31 | 4096), 0);
    DosRun run = run_in_dosbox(target.path, {"D:\\L.COM C:\\INSTALL.EXE"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(standard_error(read_calls(run.int21_log)),
              "This installer could not be read (File of 2 GiB or more); nothing was installed.\r\n");
    EXPECT_EQ(list_tree(target.path), std::vector<std::string>{"INSTALL.EXE"});
}

TEST_F(Dos, TooLittleRoomOnTheDiskIsRefusedBeforeAnything)
{
    if (fat_tools_missing())
        GTEST_SKIP() << "mkfs.fat or mtools is missing (Debian packages dosfstools, mtools)";
    // A 360 KB floppy that holds the installer with some 135 KB free, less
    // than the one file of 170,000 bytes needs.
    write_file(sources.path + "/CONFIG.DAT", "c\r\n");
    write_file(sources.path + "/BIG.BIN", pattern_bytes(170000, 3));
    write_file(sources.path + "/p.manifest", "replace\ndir .\nfile CONFIG.DAT CONFIG.DAT\nfile BIG.BIN BIG.BIN\n");
    std::string installer = sources.path + "/INSTALL.EXE", image = target.path + "/disk.img";
    ASSERT_EQ(run_process(VEMOPKG_PATH, {"build", sources.path + "/p.manifest", "-o", installer, "--stub",
                                         VEMO_INSTALL_DOS_PATH},
                          ProcessOptions())
                  .status,
              0);
    make_floppy(image, {{installer, "INSTALL.EXE"}});
    DosRun run = run_on_drive("imgmount c " + image + " -t floppy", {"INSTALL.EXE"});
    EXPECT_EQ(run.status, 3);
    ProcessResult listed = run_process(program_on_path("mdir"), {"-b", "-i", image, "::"}, ProcessOptions());
    EXPECT_EQ(listed.out, "::/INSTALL.EXE\n") << "nothing was laid down, and the installer stays";
    EXPECT_TRUE(contains(run.cells, "Not enough disk space: 172032 bytes needed, ")) << run.cells;
}

// Follows each name through the log: the handle it was created or opened
// under, the date and time set on that handle, a rename that carries it to
// its final name. A write after the stamp would make DOS stamp the file
// anew at its close, so that loses it. Returns each name's date and time.
std::map<std::string, std::pair<unsigned, unsigned>> stamps_set(const std::vector<DosCall> &calls)
{
    auto plain = [](std::string name) {
        for (char &c : name)
            c = (char)toupper((unsigned char)c);
        if (name.compare(0, 3, "C:\\") == 0)
            name = name.substr(3);
        return name;
    };
    std::map<unsigned, std::string> open;
    std::map<std::string, std::pair<unsigned, unsigned>> stamps;
    for (const DosCall &call : calls) {
        if (call.carry)
            continue;
        if (call.function == 0x3C || call.function == 0x3D || call.function == 0x5B) {
            open[call.ax] = plain(call.name);
            if (call.function != 0x3D)
                stamps.erase(plain(call.name));
        } else if (call.function == 0x3E)
            open.erase(call.bx);
        else if (call.function == 0x57 && open.count(call.bx))
            stamps[open[call.bx]] = {call.dx, call.cx};
        else if (call.function == 0x40 && call.cx > 0 && open.count(call.bx))
            stamps.erase(open[call.bx]);
        else if (call.function == 0x41)
            stamps.erase(plain(call.name));
        else if (call.function == 0x56) {
            auto moved = stamps.find(plain(call.name));
            stamps.erase(plain(call.new_name));
            if (moved != stamps.end()) {
                stamps[plain(call.new_name)] = moved->second;
                stamps.erase(moved);
            }
        }
    }
    return stamps;
}

TEST_F(Dos, EveryFileLaidDownTakesItsRecordsDateAndTime)
{
    // New files, one replacing another (a temporary renamed over a deleted
    // file), an empty one, one in a subdirectory, and touches of a new and
    // of an existing file; each with a stamp of its own.
    write_installer(target.path + "/INSTALL.EXE", read_file(VEMO_INSTALL_DOS_PATH),
                    {dir_entry("."), file_entry("VEMO.EXE", program, 0x1C28, 0x1440),
                     file_entry("EMPTY.DAT", "", 0x2A21, 0x0001), dir_entry("LANGUAGE"),
                     file_entry("ENGLISH.LNG", language, 0x3F9F, 0xBF7D), dir_entry("."),
                     touch_entry("NEW.TXT", 0x0021, 0x0000), touch_entry("OLD.TXT", 0x2B3C, 0x8A5E)});
    write_file(target.path + "/VEMO.EXE", "old program");
    write_file(target.path + "/OLD.TXT", "old text");
    DosRun run = run_in_dosbox(target.path, {"D:\\L.COM C:\\INSTALL.EXE"});
    EXPECT_EQ(run.status, 0);
    std::vector<DosCall> calls = read_calls(run.int21_log);
    std::map<std::string, std::pair<unsigned, unsigned>> expected = {
        {"VEMO.EXE", {0x1C28, 0x1440}},     {"EMPTY.DAT", {0x2A21, 0x0001}}, {"LANGUAGE\\ENGLISH.LNG", {0x3F9F, 0xBF7D}},
        {"NEW.TXT", {0x0021, 0x0000}},      {"OLD.TXT", {0x2B3C, 0x8A5E}}};
    std::map<std::string, std::pair<unsigned, unsigned>> got = stamps_set(calls);
    std::string seen;
    for (const DosCall &call : calls)
        seen += std::to_string(call.function) + " " + call.name + " " + call.new_name + " ax=" +
                std::to_string(call.ax) + " bx=" + std::to_string(call.bx) + "\n";
    EXPECT_EQ(got, expected) << seen;
    EXPECT_EQ(read_file(target.path + "/OLD.TXT"), "old text") << "a touch never truncates";
    EXPECT_TRUE(read_file(target.path + "/VEMO.EXE") == program);
}

TEST_F(Dos, ReadOnlyFilesAreReplacedAndKeptFromDeletion)
{
    if (fat_tools_missing())
        GTEST_SKIP() << "mkfs.fat or mtools is missing (Debian packages dosfstools, mtools)";
    // A mounted folder's files are never read-only to root; a FAT image's
    // attributes are DOS's own. DOSBox deletes a read-only file all the
    // same, so what is seen of the replace is the new file and its bits.
    write_installer(sources.path + "/INSTALL.EXE", read_file(VEMO_INSTALL_DOS_PATH),
                    {dir_entry("."), file_entry("VEMO.EXE", program), delete_entry("OLD.TXT")});
    write_file(sources.path + "/VEMO.EXE", "old program");
    write_file(sources.path + "/OLD.TXT", "old text");
    std::string image = target.path + "/disk.img";
    make_floppy(image, {{sources.path + "/INSTALL.EXE", "INSTALL.EXE"},
                        {sources.path + "/VEMO.EXE", "VEMO.EXE"},
                        {sources.path + "/OLD.TXT", "OLD.TXT"}});
    for (const char *name : {"::VEMO.EXE", "::OLD.TXT"})
        ASSERT_EQ(run_process(program_on_path("mattrib"), {"-i", image, "+r", name}, ProcessOptions()).status, 0);
    DosRun run = run_on_drive("imgmount c " + image + " -t floppy", {"INSTALL.EXE"});
    EXPECT_EQ(run.status, 0) << "keeping a read-only file is the package's rule, no failure";
    EXPECT_TRUE(floppy_file(image, "VEMO.EXE") == program) << "a read-only file is replaced";
    EXPECT_FALSE(contains(floppy_attributes(image, "VEMO.EXE").substr(0, 10), "R"))
        << "and the new one is not read-only: " << floppy_attributes(image, "VEMO.EXE");
    EXPECT_EQ(floppy_file(image, "OLD.TXT"), "old text") << "a read-only file that the package deletes is kept";
    EXPECT_TRUE(contains(floppy_attributes(image, "OLD.TXT").substr(0, 10), "R"));
    ProcessResult listed = run_process(program_on_path("mdir"), {"-b", "-i", image, "::"}, ProcessOptions());
    EXPECT_EQ(listed.out, "::/VEMO.EXE\n::/OLD.TXT\n") << "the installer deleted itself, and nothing else is left";
}

TEST_F(Dos, PathsThatLeaveTheFolderAreRefusedAndNamedAndNothingIsDoneForThem)
{
    // Each refused level is named with what it holds, one separator before
    // a name; nothing in it is made, not even on the tools drive D:.
    write_installer(target.path + "/INSTALL.EXE", read_file(VEMO_INSTALL_DOS_PATH),
                    {dir_entry("."), file_entry("OK.TXT", "ok"), dir_entry(".."), file_entry("EVIL1.TXT", "x"),
                     dir_entry("D:\\"), file_entry("EVIL2.TXT", "x"), dir_entry("C:EVIL3"),
                     file_entry("EVIL4.TXT", "x"), dir_entry("SUB\\..\\.."), touch_entry("EVIL5.TXT"),
                     dir_entry("."), file_entry("D:EVIL6.TXT", "x"), file_entry("LAST.TXT", "last")});
    DosRun run = run_in_dosbox(target.path, {"D:\\L.COM C:\\INSTALL.EXE"});
    EXPECT_EQ(run.status, 1);
    std::vector<DosCall> calls = read_calls(run.int21_log);
    std::string refused = ": refused: the path leaves the installation directory (absolute, a drive letter or a "
                          "\"..\" level)\r\n";
    std::string errors = standard_error(calls);
    for (const char *name : {"..", "..\\EVIL1.TXT", "D:\\", "D:\\EVIL2.TXT", "C:EVIL3", "C:EVIL3\\EVIL4.TXT",
                             "SUB\\..\\..", "SUB\\..\\..\\EVIL5.TXT"})
        EXPECT_TRUE(contains(errors, std::string("vemo-install: ") + name + refused)) << name << "\n" << errors;
    EXPECT_TRUE(contains(errors, "vemo-install: .\\D:EVIL6.TXT: refused: a file name must be a single level, "
                                 "without a separator or a drive letter\r\n"))
        << errors;
    for (const DosCall &call : calls)
        EXPECT_FALSE(contains(call.name + call.new_name, "EVIL") && call.function != 0x40)
            << "a DOS call for a refused path: " << std::hex << call.function << " " << call.name;
    EXPECT_EQ(list_tree(target.path), (std::vector<std::string>{"INSTALL.EXE", "LAST.TXT", "OK.TXT"}))
        << "the installer is kept";
}

TEST_F(Dos, NamesOfTheStubsOwnFilesAreRefusedInEitherCase)
{
    // DOS takes a name in either case: a record of the marker's, the lock's
    // or a temporary's shape would be laid down over the stub's own file,
    // or swept away as a leftover by the next run.
    write_installer(target.path + "/INSTALL.EXE", read_file(VEMO_INSTALL_DOS_PATH),
                    {dir_entry("."), file_entry("~vemo.inc", "x"), touch_entry("~VEMO.LCK"),
                     file_entry("SETUP.~EX", "x"), file_entry("README.~", "x"), file_entry("OK.TXT", "ok")});
    DosRun run = run_in_dosbox(target.path, {"D:\\L.COM C:\\INSTALL.EXE"});
    EXPECT_EQ(run.status, 1);
    std::string errors = standard_error(read_calls(run.int21_log));
    for (const char *name : {"~vemo.inc", "~VEMO.LCK", "SETUP.~EX", "README.~"})
        EXPECT_TRUE(contains(errors, std::string("vemo-install: .\\") + name +
                                         ": refused: the name is kept for the installer's own files\r\n"))
            << name << "\n" << errors;
    EXPECT_EQ(list_tree(target.path), (std::vector<std::string>{"INSTALL.EXE", "OK.TXT"}))
        << "the installer is kept, and nothing of the refused names is left";
}

TEST_F(Dos, FailureLinesNameThePackagesNamesInTheirOwnCodePage437Bytes)
{
    // DOS shows code page 437 as it is: a name goes to standard error byte
    // for byte, but for a control byte, which the console would act on.
    struct Case {
        const char *name, *shown;
    } cases[] = {
        {"..\\\x90T\x82", "..\\\x90T\x82"},          // E and e acute
        {"..\\\xC9\xCD\xBB\x7F", "..\\\xC9\xCD\xBB\x7F"},  // box drawing, the house glyph
        {"..\\A\x07\x1B", "..\\A??"},                // a bell and an escape
    };
    std::vector<Entry> entries = {dir_entry(".")};
    for (const Case &c : cases)
        entries.push_back(dir_entry(c.name));
    write_installer(target.path + "/INSTALL.EXE", read_file(VEMO_INSTALL_DOS_PATH), entries);
    DosRun run = run_in_dosbox(target.path, {"D:\\L.COM C:\\INSTALL.EXE"});
    EXPECT_EQ(run.status, 1);
    std::string errors = standard_error(read_calls(run.int21_log));
    for (const Case &c : cases)
        EXPECT_TRUE(contains(errors, std::string("vemo-install: ") + c.shown + ": refused: "))
            << c.shown << "\n" << errors;
}

TEST_F(Dos, RedirectedStandardOutputGoesInBlocksOf512BytesAndAllOfItByTheEnd)
{
    // --list of 40 records is some 2.5 KB of lines, with CR LF line ends.
    std::vector<Entry> entries = {dir_entry(".")};
    for (int i = 0; i < 40; i++)
        entries.push_back(file_entry("FILE" + std::to_string(i) + ".TXT", "content " + std::to_string(i)));
    write_installer(target.path + "/INSTALL.EXE", read_file(VEMO_INSTALL_DOS_PATH), entries);
    ProcessResult listed = run_process(VEMOPKG_PATH, {"list", target.path + "/INSTALL.EXE"}, ProcessOptions());
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string expected;
    for (char c : listed.out.substr(0, listed.out.rfind('\n', listed.out.size() - 2) + 1))
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_GT(expected.size(), 4 * 512u);
    DosRun run = run_in_dosbox(target.path, {"D:\\L.COM C:\\INSTALL.EXE --list > C:\\OUT.TXT"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(target.path + "/OUT.TXT"), expected) << "the last block was written by the end";
    std::vector<size_t> writes;
    for (const DosCall &call : read_calls(run.int21_log))
        if (call.function == 0x40 && call.bx == 1)
            writes.push_back(call.cx);
    std::vector<size_t> blocks(expected.size() / 512, 512);
    if (expected.size() % 512)
        blocks.push_back(expected.size() % 512);
    EXPECT_EQ(writes, blocks);
}

// A package that lays down A.TXT, replaces OLD.TXT, and then lays down
// CONTENTS.TXT and D.TXT, in a folder where OLD.TXT holds "old".
void write_four_files(const std::string &folder, const std::vector<Entry> &between = {})
{
    std::vector<Entry> entries = {dir_entry("."), file_entry("A.TXT", "a"), file_entry("OLD.TXT", pattern_bytes(30000, 4))};
    entries.insert(entries.end(), between.begin(), between.end());
    entries.push_back(file_entry("CONTENTS.TXT", "c"));
    entries.push_back(file_entry("D.TXT", "d"));
    write_installer(folder + "/INSTALL.EXE", read_file(VEMO_INSTALL_DOS_PATH), entries);
    write_file(folder + "/OLD.TXT", "old");
}

TEST_F(Dos, ACriticalErrorFailsTheCallAndIsANamedFailureWithNoPromptOnTheScreen)
{
    struct Case {
        char kind;  // the loader's W (a write) or C (a create)
        int error;  // INT 24h's error code
        const char *failure;
    } cases[] = {
        {'W', 0, "OLD.TXT: the file could not be written in full: Write-protected disk"},
        {'C', 2, "OLD.TXT: the file could not be opened for writing: Drive not ready"},
    };
    for (const Case &c : cases) {
        std::string what = std::string(1, c.kind) + " error " + std::to_string(c.error);
        // Which call meets the error is found by a run without one.
        ScratchDir seen, folder;
        write_four_files(seen.path);
        DosRun clean = run_in_dosbox(seen.path, {"D:\\L.COM C:\\INSTALL.EXE"});
        ASSERT_EQ(clean.status, 0) << what;
        int nth = nth_call_on(read_calls(clean.int21_log), c.kind, "OLD.~TX");
        write_four_files(folder.path);
        std::string option = "/" + std::string(1, c.kind) + std::to_string(nth) + ":" + std::to_string(c.error);
        DosRun run = run_in_dosbox(folder.path, {"D:\\L.COM " + option + " C:\\INSTALL.EXE"});
        EXPECT_EQ(run.status, 1) << what;
        CriticalAnswer handler = critical_answer(run.int21_log);
        EXPECT_EQ(handler.answer, 3) << what << ": the handler fails the call";
        EXPECT_FALSE(handler.clobbered) << what << ": the handler keeps BX, CX, DX, DS, ES and SP";
        EXPECT_FALSE(handler.forbidden_call) << what << ": the handler makes no DOS call beyond 01h-0Ch, 30h, 59h";
        std::string errors = standard_error(read_calls(run.int21_log));
        EXPECT_TRUE(contains(errors, std::string("vemo-install: ") + c.failure + "\r\n")) << what << "\n" << errors;
        for (const char *prompt : {"Abort", "Retry", "Fail"})
            EXPECT_FALSE(contains(run.cells, prompt)) << what << ": " << prompt << " on the screen\n" << run.cells;
        EXPECT_TRUE(contains(run.cells, "Installation incomplete: 1 item(s) failed.")) << what << "\n" << run.cells;
        EXPECT_EQ(list_tree(folder.path),
                  (std::vector<std::string>{"A.TXT", "CONTENTS.TXT", "D.TXT", "INSTALL.EXE", "OLD.TXT"}))
            << what << ": the temporary is gone, the run went on, the installer is kept";
        EXPECT_EQ(read_file(folder.path + "/OLD.TXT"), "old") << what;
        EXPECT_EQ(read_file(folder.path + "/D.TXT"), "d") << what;
    }
}

// What an interrupted run leaves: A.TXT and the new OLD.TXT, the marker,
// the installer, nothing of CONTENTS.TXT or D.TXT; the screen as it was, with
// the cursor visible again at the bottom row's start.
void expect_interrupted(const std::string &folder, const DosRun &run, const std::string &what)
{
    EXPECT_EQ(run.status, 130) << what;
    EXPECT_EQ(list_tree(folder), (std::vector<std::string>{"A.TXT", "INSTALL.EXE", "OLD.TXT", "~VEMO.INC"}))
        << what << ": the marker says the run was cut short, the file being written is gone";
    EXPECT_TRUE(read_file(folder + "/OLD.TXT") == pattern_bytes(30000, 4)) << what;
    EXPECT_EQ(run.row(12), "\xDA" + std::string(78, '\xC4') + "\xBF") << what << ": the frame stays";
    EXPECT_FALSE(run.shape_start & 0x20) << what << ": the cursor is visible again";
    EXPECT_EQ(run.cursor_column, 1) << what;
    EXPECT_EQ(run.cursor_row, 25) << what;
}

TEST_F(Dos, CtrlBreakDuringACommandEndsTheCommandAndTheRun)
{
    write_four_files(target.path, {exec_entry("D:\\BRK")});
    DosRun run = run_in_dosbox(target.path, {"INSTALL.EXE"});
    expect_interrupted(target.path, run, "Ctrl-Break in a command");
}

TEST_F(Dos, CtrlBreakInTheInstallersOwnTimeRemovesTheFileBeingWrittenAndEndsTheRun)
{
    ScratchDir seen;
    write_four_files(seen.path);
    DosRun clean = run_in_dosbox(seen.path, {"D:\\L.COM C:\\INSTALL.EXE"});
    ASSERT_EQ(clean.status, 0);
    int nth = nth_call_on(read_calls(clean.int21_log), 'B', "CONTENTS.~TX");
    write_four_files(target.path);
    DosRun run = run_in_dosbox(target.path, {"D:\\L.COM /B" + std::to_string(nth) + " C:\\INSTALL.EXE"});
    expect_interrupted(target.path, run, "Ctrl-Break in a write");
}

TEST_F(Dos, ADiskThatFillsDuringAWriteFailsThatFileAloneAndKeepsTheOldOne)
{
    if (fat_tools_missing())
        GTEST_SKIP() << "mkfs.fat or mtools is missing (Debian packages dosfstools, mtools)";
    // The space check passes; then a command fills the floppy to within
    // 10 KB, so the 30,000 bytes that replace OLD.DAT meet a full disk.
    // LATER.TXT fits once the temporary is gone.
    write_installer(sources.path + "/INSTALL.EXE", read_file(VEMO_INSTALL_DOS_PATH),
                    {dir_entry("."), exec_entry("D:\\FILL"),
                     file_entry("OLD.DAT", pattern_bytes(30000, 5)), file_entry("LATER.TXT", "later")});
    write_file(sources.path + "/OLD.DAT", "old content");
    std::string image = target.path + "/disk.img";
    make_floppy(image, {{sources.path + "/INSTALL.EXE", "INSTALL.EXE"}, {sources.path + "/OLD.DAT", "OLD.DAT"}});
    std::string listing = run_process(program_on_path("mdir"), {"-i", image, "::"}, ProcessOptions()).out;
    size_t free_at = listing.find(" bytes free");
    ASSERT_NE(free_at, std::string::npos) << listing;
    std::string digits;
    for (size_t at = listing.rfind("\n", free_at) + 1; at < free_at; at++)
        if (isdigit((unsigned char)listing[at]))
            digits += listing[at];
    long free_bytes = atol(digits.c_str());
    ASSERT_GT(free_bytes, 100000) << listing;
    // A command's text is a record's name: a batch on D: does the copy.
    write_file(sources.path + "/FILL.BIN", pattern_bytes((size_t)(free_bytes - 10 * 1024), 6));
    write_file(sources.path + "/FILL.BAT", "@COPY D:\\FILL.BIN C:\\FILL.BIN > NUL\r\n");
    DosRun run = run_on_drive("imgmount c " + image + " -t floppy", {"D:\\L.COM C:\\INSTALL.EXE"}, 0,
                              {{sources.path + "/FILL.BIN", "FILL.BIN"}, {sources.path + "/FILL.BAT", "FILL.BAT"}});
    EXPECT_EQ(run.status, 1);
    std::string errors = standard_error(read_calls(run.int21_log));
    EXPECT_TRUE(contains(errors, "vemo-install: OLD.DAT: the file could not be written in full: No space left on device\r\n"))
        << errors;
    ProcessResult listed = run_process(program_on_path("mdir"), {"-b", "-i", image, "::"}, ProcessOptions());
    EXPECT_EQ(listed.out, "::/INSTALL.EXE\n::/OLD.DAT\n::/FILL.BIN\n::/LATER.TXT\n")
        << "the temporary is gone, the installer kept";
    EXPECT_EQ(floppy_file(image, "OLD.DAT"), "old content");
    EXPECT_EQ(floppy_file(image, "LATER.TXT"), "later");
}

}  // namespace
