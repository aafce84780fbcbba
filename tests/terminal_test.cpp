// The terminal mirror on a pipe: the bytes it emits for a change, after a
// command, in ASCII look-alikes, and when a signal ends the program.
#include "screen_support.h"
#include "test_support.h"

#include "screen/screen.h"
#include "platform/platform.h"
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string BLOCK = "\xE2\x96\x88";

// The mirror writes into a pipe; take() reads what it has written so far.
struct MirrorPipe {
    int fds[2];
    explicit MirrorPipe(bool utf8)
    {
        EXPECT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        terminal_attach(fds[1], utf8);
    }
    ~MirrorPipe()
    {
        terminal_close();
        close(fds[0]);
        close(fds[1]);
    }
    std::string take()
    {
        std::string out;
        char buffer[4096];
        ssize_t got;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, (size_t)got);
        return out;
    }
};

TEST(Mirror, AGrowingBarEmitsOnlyItsNewCells)
{
    MirrorPipe mirror(true);
    draw_start_screen();
    EXPECT_GT(mirror.take().size(), 2000u);

    redraw_progress(1000, 7700);
    EXPECT_EQ(mirror.take(), "\x1b[14;3H" + repeat(BLOCK, 10)) << "the cursor stays behind the bar";
    redraw_progress(2500, 7700);
    EXPECT_EQ(mirror.take(), repeat(BLOCK, 15))
        << "cells 1 to 10 are drawn already, and the cursor stands at the 11th";
    redraw_progress(2500, 7700);
    EXPECT_EQ(mirror.take(), "") << "the same cells again: nothing changed";
}

TEST(Mirror, SendsEachRunOfChangedCellsAndMovesOverTheCellsBetween)
{
    MirrorPipe mirror(false);
    draw_start_screen();
    show_status("Unpacking: %s", "AXCEE");
    mirror.take();

    // Column 13 holds the same in both names: it is not sent again, nor the
    // blanks behind them.
    show_status("Unpacking: %s", "BXDFF");
    EXPECT_EQ(mirror.take(), "\x1b[25;12HB\x1b[25;14HDFF\x1b[25;79H");
}

// Everything a pseudo-terminal's master has to read now.
std::string drain(int master)
{
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = read(master, buffer, sizeof buffer)) > 0)
        out.append(buffer, (size_t)got);
    return out;
}

TEST(Mirror, ANewSizeIsAskedForOnSigwinchAndRepaintsEveryCell)
{
    int master, slave;
    struct winsize size = {25, 80, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    terminal_attach(slave, false);
    draw_start_screen();
    EXPECT_GT(drain(master).size(), 2000u);

    // This pseudo-terminal is no one's controlling terminal, so the new size
    // sends no signal of its own; the mirror goes on trusting the old one.
    struct winsize larger = {30, 100, 0, 0};
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &larger), 0);
    terminal_present();
    EXPECT_EQ(drain(master), "") << "no SIGWINCH: the size is not asked";
    raise(SIGWINCH);
    terminal_present();
    std::string repaint = drain(master);
    EXPECT_GT(repaint.size(), 2000u) << "every cell is drawn again at the new size";
    EXPECT_EQ(repaint.compare(0, 4, "\x1b[0m"), 0) << "from the default colours";
    terminal_close();
    close(slave);
    close(master);
}

TEST(Mirror, AfterACommandEveryWriteReachesTheTerminalAndRow16IsLeftAlone)
{
    cursor_set_shape(0x30, 0);
    MirrorPipe mirror(true);
    draw_start_screen();
    mirror.take();

    begin_command_output();
    EXPECT_EQ(mirror.take(), "\x1b[16;1H") << "the command starts at (1, 16) for real";
    ASSERT_EQ(command_run("true"), 0);
    EXPECT_EQ(mirror.take(), "");
    end_command_output();

    // Rows 17 to 23 are blank on the screen already; the terminal gets them
    // all the same, and nothing of row 16 that the command wrote over.
    std::string expected = "\x1b[?25l\x1b[0m";
    for (int row = 17; row <= 23; row++)
        expected += "\x1b[" + std::to_string(row) + ";1H" + std::string(80, ' ');
    expected += "\x1b[24;1H";
    EXPECT_EQ(mirror.take(), expected);
}

TEST(Mirror, SetsTheCursorVisibilityAndGivesTheTerminalBackOnce)
{
    cursor_set_shape(6, 7);
    console_goto(1, 1);
    MirrorPipe mirror(true);
    hide_cursor();
    EXPECT_EQ(mirror.take(), "\x1b[?25l\x1b[0m\x1b[1;1H");
    restore_cursor();
    EXPECT_EQ(mirror.take(), "\x1b[?25h");
    terminal_restore();
    terminal_restore();
    terminal_close();
    EXPECT_EQ(mirror.take(), "\x1b[0m\x1b[?25h");
}

TEST(Mirror, DrawsGlyphsInUtf8OrAsAsciiLookAlikes)
{
    const struct {
        bool utf8;
        std::string frame_top, bar_row;
    } cases[] = {
        {true, "\xE2\x94\x8C" + repeat("\xE2\x94\x80", 78) + "\xE2\x94\x90",
         "\xE2\x94\x82 " + repeat("\xE2\x96\x92", 76) + " \xE2\x94\x82"},
        {false, "+" + std::string(78, '-') + "+", "| " + std::string(76, '.') + " |"},
    };
    for (const auto &c : cases) {
        MirrorPipe mirror(c.utf8);
        draw_start_screen();
        std::string bytes = mirror.take();
        EXPECT_NE(bytes.find("\x1b[1;1H          VemoBBS-DOS v2.34 - "), std::string::npos);
        EXPECT_NE(bytes.find("\x1b[12;1H" + c.frame_top), std::string::npos) << c.utf8;
        EXPECT_NE(bytes.find("\x1b[14;1H" + c.bar_row), std::string::npos) << c.utf8;
        if (!c.utf8) {
            for (unsigned char byte : bytes)
                ASSERT_LT(byte, 0x80) << "plain ASCII only";
        }
    }
}

struct SignalCase {
    const char *what;
    int signal_number;
    bool drawn;             // the start screen was drawn first
    bool after_command;     // a command ran before the signal
    bool ignored;           // the signal was ignored when the mirror started
};

// In a child: the mirror on a pipe, then the signal. Returns what the pipe
// got, and the child's status.
std::string signal_child(const SignalCase &c, int *status)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (c.ignored)
            signal(c.signal_number, SIG_IGN);
        cursor_set_shape(6, 7);
        terminal_attach(fds[1], true);
        if (c.drawn) {
            hide_cursor();
            draw_start_screen();
        }
        if (c.after_command)
            command_run("true");
        // Mark where the drawing ends.
        ssize_t ignored = write(fds[1], "|", 1);
        (void)ignored;
        raise(c.signal_number);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, (size_t)got);
    close(fds[0]);
    waitpid(child, status, 0);
    return out.substr(out.find('|') + 1);
}

TEST(Mirror, ASignalGivesTheTerminalBackAndEndsTheProgramByIt)
{
    const std::string restored = "\x1b[25;1H\r\n\x1b[0m\x1b[?25h";
    const SignalCase cases[] = {
        {"SIGINT", SIGINT, true, false, false},
        {"SIGTERM", SIGTERM, true, false, false},
        {"SIGHUP", SIGHUP, true, false, false},
        {"SIGQUIT", SIGQUIT, true, false, false},
        {"SIGINT after a command, which ignores it while it runs", SIGINT, true, true, false},
        {"SIGQUIT after a command", SIGQUIT, true, true, false},
        {"nothing drawn: nothing to give back", SIGTERM, false, false, false},
        {"a signal ignored at start stays ignored", SIGHUP, true, false, true},
    };
    for (const SignalCase &c : cases) {
        int status = 0;
        std::string bytes = signal_child(c, &status);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status)) << c.what;
            EXPECT_EQ(bytes, "") << c.what;
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
            << c.what << ": ended by the same signal, status " << status;
        EXPECT_EQ(bytes, c.drawn ? restored : "") << c.what;
    }
}

}  // namespace
