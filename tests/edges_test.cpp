// The installer at its edges, each case a row run against the built
// installer as a process: a closed standard output, interrupts while a
// package command runs, names that would steer a terminal, an installer that
// cannot be deleted, and the stub's own command line.
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

namespace {

// Reads the monotonic clock, so a change of the wall-clock time cannot stretch or cut the waits
// built on it. The value has no meaning by itself; the two run loops add 20 to one reading and
// compare later readings with the sum.
double seconds_now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Dividing by the floating 1e9 keeps the fraction: 5 s and 250000000 ns give 5.25.
    return now.tv_sec + now.tv_nsec / 1e9;
}

// The installer with its standard output a pipe whose reader is gone.
ProcessResult run_into_closed_pipe(const std::string &installer, const std::string &root)
{
    ProcessOptions options;
    options.directory = root;
    options.output_reader_gone = true;
    return run_process(installer, {}, options);
}

// The installer on a pseudo-terminal, 80x25 unless said; once the path
// appears, act(master, child) runs. The transcript is all that reached the
// terminal.
ProcessResult run_on_terminal(const std::string &installer, const std::string &root, const std::string &path,
                              const std::function<void(int, pid_t)> &act, unsigned short columns = 80,
                              unsigned short rows = 25)
{
    // The parent's end of the terminal. What is written to it arrives as typed input, and what the
    // installer writes to standard output or standard error is read back from it as one stream.
    int master;
    // The structure takes rows before columns, the reverse of this function's parameters. The last
    // two fields are pixel sizes and stay 0.
    struct winsize size = {rows, columns, 0, 0};
    // The child gets a session of its own with the new terminal as its controlling terminal and as
    // its descriptors 0, 1 and 2. That is what lets a control byte written to the master become a
    // signal for the foreground process group.
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child == 0) {
        // In the child, a failure must leave through _exit: returning would run the rest of the
        // test a second time in the copied process. 126 and 127 then show up as the status of the
        // run.
        if (chdir(root.c_str()) != 0)
            _exit(126);
        setenv("LANG", "C.UTF-8", 1);
        execl(installer.c_str(), installer.c_str(), (char *)nullptr);
        _exit(127);
    }
    std::string transcript;
    // With an empty path there is nothing to wait for, so act counts as done and is never called.
    bool acted = path.empty();
    int status = 0;
    // The loop reads, acts and reaps in turn. Reading cannot wait until the child has ended, since
    // a terminal holds a limited amount of unread output and the installer would block once that
    // is full.
    for (double deadline = seconds_now() + 20; seconds_now() < deadline;) {
        struct pollfd wait_for = {master, POLLIN, 0};
        // The wait of at most 2 ms also paces the loop, so the path and the child are looked at
        // again soon even when no output comes.
        if (poll(&wait_for, 1, 2) > 0) {
            char buffer[65536];
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0)
                transcript.append(buffer, (size_t)got);
        }
        // This stands before the waitpid below so that act gets a process id that has not been
        // reaped yet. Once waitpid has returned it, the system may give the same number to another
        // process, and a kill would hit that one.
        if (!acted && path_exists(path)) {
            act(master, child);
            acted = true;
        }
        if (waitpid(child, &status, WNOHANG) == child)
            break;
    }
    // What the installer wrote last may still wait in the terminal.
    for (struct pollfd wait_for = {master, POLLIN, 0}; poll(&wait_for, 1, 50) > 0;) {
        char buffer[65536];
        ssize_t got = read(master, buffer, sizeof buffer);
        // Once the last process holding the other side has closed it, Linux reports an error from
        // read here, not an end of file, so both zero and negative results end the draining.
        if (got <= 0)
            break;
        transcript.append(buffer, (size_t)got);
    }
    // Closed after the output is drained. Closing the master hangs up the terminal, which during
    // the run would send SIGHUP to the session and change what is being tested.
    close(master);
    // Follows the shell's way of giving one number for both endings: exit 1 stays 1, and death by
    // SIGINT (2) becomes 130. Standard error is left empty because the terminal has merged it into
    // the transcript.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), transcript, ""};
}

// The installer in a session of its own, with no terminal (as in a CI job
// or under setsid); once the path appears, act(child) runs.
ProcessResult run_in_session(const std::string &installer, const std::string &root, const std::string &path,
                             const std::function<void(pid_t)> &act)
{
    ScratchDir capture;
    std::string err_path = capture.path + "/err";
    pid_t child = fork();
    if (child == 0) {
        // Makes the child the leader of a new session and of a new process group whose id equals
        // its process id. A row can then signal the whole group with kill(-child, ...) without
        // reaching the test program itself.
        setsid();
        // One descriptor opened for reading and writing serves as both standard input and standard
        // output. Standard error goes to a file instead, so there is no pipe that could fill up
        // while the parent waits.
        int in = open("/dev/null", O_RDWR);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(in, 0);
        dup2(in, 1);
        dup2(err, 2);
        if (chdir(root.c_str()) != 0)
            _exit(126);
        execl(installer.c_str(), installer.c_str(), (char *)nullptr);
        _exit(127);
    }
    bool acted = false;
    int status = 0;
    for (double deadline = seconds_now() + 20; seconds_now() < deadline;) {
        // As in run_on_terminal, act comes before the child is reaped, so the process id it
        // receives still belongs to the installer.
        if (!acted && path_exists(path)) {
            act(child);
            acted = true;
        }
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        // Nothing here blocks on output, so the loop needs a pause of its own, 1 ms, to keep from
        // spinning.
        usleep(1000);
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "", read_file(err_path)};
}

// A package whose command signals when it has started, in S, and would
// write L a second later, from a script that the package lays down.
std::vector<Entry> waiting_command()
{
    // The order of the entries matters. W must be laid down before the command that runs it, and
    // AFTER.TXT follows the command, so its presence or absence tells whether the run went on past
    // it. S tells the runner when to act; L tells whether the script reached its end.
    return {dir_entry("."), file_entry("W", "touch S; sleep 1; touch L\n"), exec_entry("sh W"),
            file_entry("AFTER.TXT", "after")};
}

// One row of the table. The test body builds an installer from package, calls run, compares status
// and err_holds, and hands the result to check for what is special to the row.
struct Case {
    const char *title;
    std::vector<Entry> package;
    // Runs the installer at installer from root; by default as a process
    // with no terminal.
    std::function<ProcessResult(const std::string &installer, const std::string &root)> run;
    // Either an exit status or 128 plus a signal number, in the form the runners above return it.
    int status;
    std::vector<std::string> err_holds;  // standard error (or the terminal) holds each
    std::function<void(const std::string &installer, const std::string &root, const ProcessResult &)> check;
    // A dynamic loader needs handles of its own before main: under a limit
    // that leaves none, only a static stub gets as far as its own file.
    bool needs_static_stub = false;
};

ProcessResult run_plain(const std::string &installer, const std::string &root,
                        const std::vector<std::string> &arguments = {})
{
    ProcessOptions options;
    options.directory = root;
    options.environment = {"COMSPEC=/bin/sh", "LANG=C.UTF-8"};
    return run_process(installer, arguments, options);
}

// The arguments are captured by value because the closure is stored in a Case and called long
// after this function has returned.
auto with_arguments(std::vector<std::string> arguments)
{
    return [arguments](const std::string &installer, const std::string &root) {
        return run_plain(installer, root, arguments);
    };
}

// Nothing was laid down, and the installer is there as it was.
void nothing_done(const std::string &installer, const std::string &root, const ProcessResult &)
{
    // The installer lies beside root, not in it, so an empty listing means that the run left no
    // file or directory behind, staging ones included.
    EXPECT_EQ(list_tree(root), std::vector<std::string>{});
    EXPECT_TRUE(path_exists(installer));
}

// The name starts with a parent component, which gets it refused, and goes on with a cursor-up
// sequence and one that sets the window title. The refusal has to quote the name, which is how the
// control bytes could reach a terminal.
const char NAME_WITH_ESCAPES[] = "..\\\x1b[1A\x1b]0;X\x07";
// Printed raw, the carriage return and the three line feeds would move the cursor out of the
// status line. The row that uses it expects four glyphs between A and B, one for each control
// byte.
const char NAME_THAT_MOVES[] = "A\r\n\n\nB";

std::vector<Case> cases()
{
    // NO\SUCH cannot be made because no entry makes its parent NO. The package writes names with a
    // backslash, while messages show them with a slash, hence NO/SUCH in the expected text.
    std::vector<Entry> failing = {dir_entry("."), file_entry("OK.TXT", "ok"), dir_entry("NO\\SUCH"),
                                  file_entry("F.TXT", "f")};
    return {
        {"standard output a closed pipe: failures are still named, the status kept", failing, run_into_closed_pipe, 1,
         {"vemo-install: NO/SUCH: the directory could not be made"},
         [](const std::string &installer, const std::string &root, const ProcessResult &) {
             EXPECT_EQ(read_file(root + "/OK.TXT"), "ok");
             EXPECT_TRUE(path_exists(installer));
         }},
        {"Ctrl-C on the terminal while a command runs ends the whole run", waiting_command(),
         [](const std::string &installer, const std::string &root) {
             return run_on_terminal(installer, root, root + "/S", [](int master, pid_t) {
                 // Byte 3 is the terminal's usual interrupt character, so the terminal itself
                 // sends SIGINT to its foreground process group, as a key press would. The result
                 // is stored and then cast to void to quiet the warning about an unused result.
                 ssize_t ignored = write(master, "\x03", 1);
                 (void)ignored;
             });
         },
         128 + SIGINT, {"\x1b[?25h"},
         [](const std::string &installer, const std::string &root, const ProcessResult &) {
             EXPECT_TRUE(path_exists(installer)) << "an interrupted run keeps the installer";
             EXPECT_FALSE(path_exists(root + "/AFTER.TXT")) << "nothing is laid down after the command";
             // L is due one second after S, and S existed before the interrupt was sent. After
             // another 1.3 s a surviving script would have written L, so its absence means the
             // script ended and is not merely late.
             usleep(1300000);
             EXPECT_FALSE(path_exists(root + "/L")) << "the command ended";
         }},
        {"SIGINT to the process group with no terminal while a command runs ends the command and the run",
         waiting_command(),
         [](const std::string &installer, const std::string &root) {
             // A negative id addresses the process group, which here has the installer's own id
             // thanks to setsid in run_in_session.
             return run_in_session(installer, root, root + "/S", [](pid_t child) { kill(-child, SIGINT); });
         },
         128 + SIGINT, {},
         [](const std::string &installer, const std::string &root, const ProcessResult &) {
             EXPECT_TRUE(path_exists(installer)) << "an interrupted run keeps the installer";
             EXPECT_FALSE(path_exists(root + "/AFTER.TXT")) << "nothing is laid down after the command";
             usleep(1300000);
             EXPECT_FALSE(path_exists(root + "/L")) << "the command ended";
         }},
        {"SIGQUIT to the installer alone on a terminal while a command runs ends the command and the run",
         waiting_command(),
         [](const std::string &installer, const std::string &root) {
             // The signal goes to one process, unlike Ctrl-C, which the terminal sends to the
             // group. The command hears nothing from the sender, so the absence of L shows that
             // the installer's ending takes the command with it.
             return run_on_terminal(installer, root, root + "/S", [](int, pid_t child) { kill(child, SIGQUIT); });
         },
         128 + SIGQUIT, {"\x1b[?25h"},
         [](const std::string &installer, const std::string &root, const ProcessResult &) {
             EXPECT_TRUE(path_exists(installer));
             EXPECT_FALSE(path_exists(root + "/AFTER.TXT"));
             usleep(1300000);
             EXPECT_FALSE(path_exists(root + "/L")) << "the command ended";
         }},
        {"SIGTERM while a command runs ends the command's whole group too", waiting_command(),
         [](const std::string &installer, const std::string &root) {
             return run_on_terminal(installer, root, root + "/S", [](int, pid_t child) { kill(child, SIGTERM); });
         },
         128 + SIGTERM, {},
         [](const std::string &installer, const std::string &root, const ProcessResult &) {
             EXPECT_TRUE(path_exists(installer));
             usleep(1300000);
             EXPECT_FALSE(path_exists(root + "/L")) << "no command outlives the run";
         }},
        // The handler for a resize returns, unlike those that end the run:
        // the return from a handler must work too.
        {"a resize of the terminal while a command runs is taken in stride and the run completes", waiting_command(),
         [](const std::string &installer, const std::string &root) {
             // Sends the signal alone; the terminal keeps its size of 80x25.
             return run_on_terminal(installer, root, root + "/S", [](int, pid_t child) { kill(child, SIGWINCH); });
         },
         0, {},
         [](const std::string &, const std::string &root, const ProcessResult &) {
             EXPECT_EQ(read_file(root + "/AFTER.TXT"), "after");
             EXPECT_TRUE(path_exists(root + "/L")) << "the command ran to its end";
         }},
        {"the name of the directory in which new ones are built is refused in a package, in any case",
         {dir_entry("."), file_entry("CONFIG.DAT", "c"), dir_entry(".Vemo-Staging"), file_entry("F", "f"),
          dir_entry("OK"), file_entry("G", "g")},
         [](const std::string &installer, const std::string &root) { return run_plain(installer, root); }, 1,
         {"vemo-install: .Vemo-Staging: refused: the name is kept for the installer's own files"},
         [](const std::string &, const std::string &root, const ProcessResult &) {
             // A file belongs to the directory entry before it. CONFIG.DAT goes to the root, F is
             // dropped along with its refused directory, and G lands in OK, which shows that the
             // run continues after a refusal.
             EXPECT_EQ(list_tree(root), (std::vector<std::string>{"CONFIG.DAT", "OK/", "OK/G"}));
         }},
        {"names on standard error reach it as glyphs, never as controls", {dir_entry(NAME_WITH_ESCAPES)},
         [](const std::string &installer, const std::string &root) { return run_plain(installer, root); }, 1,
         {"vemo-install: ..\\\xE2\x86\x90[1A\xE2\x86\x90]0;X\xE2\x80\xA2: refused"},
         [](const std::string &, const std::string &, const ProcessResult &result) {
             EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
             EXPECT_EQ(result.err.find('\x07'), std::string::npos);
         }},
        {"a name in the status line is drawn as glyphs and moves nothing",
         {dir_entry("."), exec_entry("true"), file_entry(NAME_THAT_MOVES, "x")},
         [](const std::string &installer, const std::string &root) {
             // The expected text below is split before its B because B is a hexadecimal digit:
             // written in one piece, the compiler would take it into the escape \x99.
             return run_on_terminal(installer, root, "", [](int, pid_t) {});
         },
         0, {"Unpacking: A\xE2\x99\xAA\xE2\x97\x99\xE2\x97\x99\xE2\x97\x99" "B"},
         [](const std::string &, const std::string &, const ProcessResult &result) {
             EXPECT_EQ(result.out.find("A\r\n"), std::string::npos) << "the name's controls never reach the terminal";
         }},
        {"an installer that cannot be deleted: complete, and said so", {dir_entry("."), file_entry("A.TXT", "a")},
         [](const std::string &installer, const std::string &root) {
             // Kept in a read-only directory, run by a user who may not
             // write there.
             std::string kept = root + "/../ro";
             mkdir(kept.c_str(), 0755);
             // The installer is copied into the directory while that can still be written to; the
             // mode is set separately because the copy must be executable.
             write_file(kept + "/setup", read_file(installer));
             chmod((kept + "/setup").c_str(), 0755);
             // Deleting a file takes write permission on its directory, not on the file, so 0555
             // here is what makes the deletion fail. The root is opened to all in the next step
             // because the unprivileged user still has to lay files down there.
             chmod(kept.c_str(), 0555);
             chmod(root.c_str(), 0777);
             ProcessOptions options;
             options.directory = root;
             options.unprivileged = true;
             ProcessResult result = run_process("../ro/setup", {}, options);
             // Gives the owner write permission back, without which an ordinary user could not
             // remove the directory's contents afterwards.
             chmod(kept.c_str(), 0755);
             return result;
         },
         0, {"/ro/setup: the installer could not be deleted: Permission denied"},
         [](const std::string &, const std::string &root, const ProcessResult &result) {
             EXPECT_EQ(read_file(root + "/A.TXT"), "a");
             EXPECT_TRUE(path_exists(root + "/../ro/setup"));
             EXPECT_TRUE(contains(result.out, "Installation complete"));
         }},
        {"--help", {dir_entry("."), file_entry("A.TXT", "a")}, with_arguments({"--help"}), 0, {},
         [](const std::string &installer, const std::string &root, const ProcessResult &result) {
             EXPECT_TRUE(contains(result.out, "Usage: ")) << result.out;
             nothing_done(installer, root, result);
         }},
        {"/?, as on Windows", {dir_entry("."), file_entry("A.TXT", "a")}, with_arguments({"/?"}), 0, {},
         [](const std::string &installer, const std::string &root, const ProcessResult &result) {
             EXPECT_TRUE(contains(result.out, "Usage: ")) << result.out;
             nothing_done(installer, root, result);
         }},
        {"--version", {dir_entry(".")}, with_arguments({"--version"}), 0, {},
         [](const std::string &installer, const std::string &root, const ProcessResult &result) {
             EXPECT_EQ(result.out, "vemo-install 2.34\n");
             nothing_done(installer, root, result);
         }},
        {"--check of an intact installer", {dir_entry("."), file_entry("A.TXT", "a")}, with_arguments({"--check"}), 0,
         {},
         [](const std::string &installer, const std::string &root, const ProcessResult &result) {
             // The two records are the directory entry and the file entry, and the one content
             // byte is the file's "a".
             EXPECT_TRUE(contains(result.out, ": intact, 2 records, 1 content bytes; it has no integrity block\n"))
                 << result.out;
             nothing_done(installer, root, result);
         }},
        {"--check of a damaged installer",
         {dir_entry("."), file_entry("A.TXT", "a")},
         [](const std::string &installer, const std::string &root) {
             std::string bytes = read_file(installer);
             // Cuts out two bytes just before the last four. Of 100 bytes, 0 to 93 and 96 to 99
             // remain, so the end is still there but comes two bytes too early for the records.
             write_file(installer, bytes.substr(0, bytes.size() - 6) + bytes.substr(bytes.size() - 4));
             return run_plain(installer, root, {"--check"});
         },
         2, {": damaged: a record header is cut short by the end of the package"}, nothing_done},
        {"--list, as vemopkg list shows the records", {dir_entry("."), file_entry("A.TXT", "abc", 0x1C28, 0x1440)},
         with_arguments({"--list"}), 0, {},
         [](const std::string &installer, const std::string &root, const ProcessResult &result) {
             // Every line of vemopkg list but its last, on the integrity block.
             ProcessResult listed = run_process(VEMOPKG_PATH, {"list", installer}, ProcessOptions{});
             ASSERT_EQ(listed.status, 0) << listed.err;
             // Finds where the last line starts. The search begins one character before the final
             // line feed so as to skip it: in "x\ny\n", of 4 characters, it starts at 2, finds the
             // line feed at 1 and gives 2, the index of y.
             size_t last = listed.out.rfind('\n', listed.out.size() - 2) + 1;
             EXPECT_EQ(listed.out.substr(last), "no integrity block\n");
             EXPECT_EQ(result.out, listed.out.substr(0, last));
             nothing_done(installer, root, result);
         }},
        {"any other argument: usage, and a status of its own", {dir_entry("."), file_entry("A.TXT", "a")},
         with_arguments({"--install-here"}), 64, {"Usage: "}, nothing_done},
        // Where the screen puts it, the message would be cut at the edge or
        // fall below the terminal: it is said whole on a fresh line below
        // the display, and the line ended.
        {"on a terminal narrower than the completion message, it is said below the display", {dir_entry(".")},
         [](const std::string &installer, const std::string &root) {
             // The message takes 46 columns, so 40 are too few, while the 25 rows still have room
             // for its usual row 12. The expected text therefore starts from the last row, 25.
             return run_on_terminal(installer, root, "", [](int, pid_t) {}, 40, 25);
         },
         // The terminal sends each line end as CR LF, so CR LF as CR CR LF.
         0, {"\x1b[25;1H\r\r\nInstallation complete. Type VEMO <\xE2\x94\x80\xE2\x94\x98 to start.\r\r\n"},
         [](const std::string &, const std::string &, const ProcessResult &result) {
             EXPECT_EQ(result.out.find("\x1b[12;1HInstallation"), std::string::npos) << "never cut at the edge";
         }},
        {"on a terminal too short for its row, the completion message is said below the display", {dir_entry(".")},
         [](const std::string &installer, const std::string &root) {
             // The opposite case: 80 columns are enough, but row 12 does not exist on a terminal
             // of 10 rows, so the message follows a move to row 10.
             return run_on_terminal(installer, root, "", [](int, pid_t) {}, 80, 10);
         },
         0, {"\x1b[10;1H\r\r\nInstallation complete. Type VEMO <\xE2\x94\x80\xE2\x94\x98 to start.\r\r\n"},
         [](const std::string &, const std::string &, const ProcessResult &result) {
             // Marks where the message ends, so that the search below covers just what was sent
             // after it; earlier cursor moves are expected and do not count.
             size_t said = result.out.find("to start.\r");
             ASSERT_NE(said, std::string::npos);
             // A cursor position ends in 'H'; a reset or the cursor shown does not.
             EXPECT_EQ(result.out.find('H', said), std::string::npos)
                 << "after it, the terminal's cursor is not moved back into the display";
         }},
        {"an installer in a directory whose name holds a backslash", {dir_entry("."), file_entry("A.TXT", "a")},
         [](const std::string &installer, const std::string &root) {
             // A backslash is a separator in the package's names, never in
             // the installer's own path.
             std::string kept = root + "/../a\\b";
             mkdir(kept.c_str(), 0755);
             write_file(kept + "/setup", read_file(installer));
             chmod((kept + "/setup").c_str(), 0755);
             ProcessOptions options;
             options.directory = root;
             return run_process(kept + "/setup", {}, options);
         },
         0, {},
         [](const std::string &, const std::string &root, const ProcessResult &result) {
             EXPECT_EQ(result.err, "");
             EXPECT_EQ(read_file(root + "/A.TXT"), "a");
             EXPECT_FALSE(path_exists(root + "/../a\\b/setup")) << "a complete run deletes it";
         }},
        // Every status but 0 says on standard error what happened.
        {"no handle left for the installer's own file (ulimit -n 3)", {dir_entry("."), file_entry("A.TXT", "a")},
         [](const std::string &installer, const std::string &root) {
             ProcessOptions options;
             options.directory = root;
             // Descriptors 0, 1 and 2 use up the whole limit, so the next open fails whatever file
             // it names.
             options.open_files_limit = 3;
             return run_process(installer, {}, options);
         },
         // The cause in the C library's words: musl's and glibc's differ.
         255, {"This installer could not open its own file ", "/setup (", "); nothing was installed."},
         nothing_done, true},
        {"an installer that may be run but not read", {dir_entry("."), file_entry("A.TXT", "a")},
         [](const std::string &installer, const std::string &root) {
             // Execute permission without read: the system can start the program, but the program
             // cannot open its own file to get at the package. The run must be unprivileged
             // because root is not held back by these modes.
             chmod(installer.c_str(), 0111);
             chmod(root.c_str(), 0777);
             ProcessOptions options;
             options.directory = root;
             options.unprivileged = true;
             return run_process(installer, {}, options);
         },
         255, {"/setup (Permission denied); nothing was installed."}, nothing_done},
        {"--check with no handle left for the installer", {dir_entry(".")},
         [](const std::string &installer, const std::string &root) {
             ProcessOptions options;
             options.directory = root;
             options.open_files_limit = 3;
             return run_process(installer, {"--check"}, options);
         },
         255, {"/setup: the installer cannot be read: "}, nothing_done, true},
        {"a truncated installer", {dir_entry("."), file_entry("A.TXT", "abc")},
         [](const std::string &installer, const std::string &root) {
             std::string bytes = read_file(installer);
             // A single missing byte at the end is enough. That A.TXT and the rest are absent
             // afterwards shows that the damage is found before anything is laid down.
             write_file(installer, bytes.substr(0, bytes.size() - 1));
             return run_plain(installer, root);
         },
         2, {"This installer is damaged or incomplete; nothing was installed."}, nothing_done},
        {"an item that cannot be laid down", {dir_entry("."), dir_entry("NO\\SUCH")},
         [](const std::string &installer, const std::string &root) { return run_plain(installer, root); }, 1,
         {"vemo-install: NO/SUCH: the directory could not be made"},
         [](const std::string &installer, const std::string &, const ProcessResult &) {
             EXPECT_TRUE(path_exists(installer));
         }},
        {"the completion message in ASCII where the locale is not UTF-8", {dir_entry(".")},
         [](const std::string &installer, const std::string &root) {
             ProcessOptions options;
             options.directory = root;
             options.environment = {"LANG=C", "LC_ALL=", "LC_CTYPE="};
             return run_process(installer, {}, options);
         },
         0, {},
         [](const std::string &, const std::string &, const ProcessResult &result) {
             // Compared whole, not searched: with standard output not a terminal, the message is
             // all there is, with no cursor sequences and no line end. The arrow's two
             // line-drawing glyphs become - and +.
             EXPECT_EQ(result.out, "Installation complete. Type VEMO <-+ to start.");
         }},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it, a failing row would be described by the raw bytes of the structure.
void PrintTo(const Case &c, std::ostream *out) { *out << c.title; }

class Edges : public ::testing::TestWithParam<Case> {};

TEST_P(Edges, TheInstallerStaysHonest)
{
    const Case &c = GetParam();
    // Checked before anything is created, since such a row could not reach the installer's own
    // code with a dynamic stub.
    if (c.needs_static_stub && dynamically_linked(read_stub()))
        GTEST_SKIP() << "the stub is linked dynamically";
    ScratchDir scratch;
    // Lets the rows that run as another user pass through the scratch directory to the installer
    // and the target.
    chmod(scratch.path.c_str(), 0777);
    // The target starts empty and the installer is its sibling, so a listing of the target shows
    // nothing but what the run laid down. Rows that need further directories reach them through
    // root + "/../".
    std::string root = scratch.path + "/target", installer = scratch.path + "/setup";
    mkdir(root.c_str(), 0755);
    write_installer(installer, read_stub(), c.package);
    ProcessResult result = c.run(installer, root);
    EXPECT_EQ(result.status, c.status) << result.err << result.out;
    // Both streams are searched together because a terminal run returns everything in out and
    // leaves err empty.
    for (const std::string &part : c.err_holds)
        EXPECT_TRUE(contains(result.err + result.out, part)) << part << "\nin:\n" << result.err << result.out;
    // An exit other than by a signal: a status of its own, and a line that
    // says why.
    if (c.status != 0 && (c.status < 128 || c.status == 255)) {
        // Applies to 1, 2, 64 and 255 in this table. Endings such as 130 for SIGINT are left out,
        // since a run ended by a signal owes no message; 255 lies above 128 but is an exit status
        // of the installer's own.
        EXPECT_NE(result.err.find('\n'), std::string::npos) << "a nonzero exit says what happened";
    }
    c.check(installer, root, result);
}

// Titles hold spaces and punctuation that a test name may not contain, so rows are named by
// position: case0, case1 and so on. Inserting a row renumbers those after it, which matters to a
// filter that picks one by name.
INSTANTIATE_TEST_SUITE_P(Installer, Edges, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return "case" + std::to_string(info.index); });

}  // namespace
