// The installation screen drawn on the in-memory 80x25 screen: the console
// writer rules, the start screen, status line, progress bar, command output
// area, completion screen and cursor shapes.
#include "screen_support.h"
#include "test_support.h"

#include "screen/screen.h"
#include "platform/platform.h"
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace {

// The cursor table runs each case in a child, so that the shape that
// hide_cursor saves is the one of a fresh program. It comes first: a child
// inherits whatever earlier tests in the same process left behind.
struct CursorCase {
    const char *what;
    int start, end;                  // the shape when the run begins
    bool command_shows;              // a command leaves the shape 0x0E, 0x0F
    int hidden_start, hidden_end;    // after hide_cursor
    int final_start, final_end;      // after restore_cursor
};

// Forks, runs the body in the child and brings its integers back through a pipe. The parent's
// buffer takes at most 16 of them. A child that ends without writing gives an empty vector, which
// then fails the caller's comparison.
std::vector<int> run_in_child(const std::function<std::vector<int>()> &body)
{
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        std::vector<int> values = body();
        ssize_t ignored = write(pipe_fds[1], values.data(), values.size() * sizeof(int));
        (void)ignored;
        // Leaves without exit handlers or flushing stdio, so the child neither repeats the
        // parent's buffered output nor goes on with the remaining tests.
        _exit(0);
    }
    // Without this the parent would hold a write end itself, and the read would never see the end
    // of the pipe if the child died early.
    close(pipe_fds[1]);
    std::vector<int> values(16);
    ssize_t got = read(pipe_fds[0], values.data(), values.size() * sizeof(int));
    close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
    values.resize(got > 0 ? (size_t)got / sizeof(int) : 0);
    return values;
}

TEST(Cursor, HidesAVisibleShapeAndGivesBackTheSavedOne)
{
    // Holds only while nothing in this process has changed the shape, which is why this test
    // stands first.
    int start, end;
    cursor_get_shape(&start, &end);
    EXPECT_EQ(start, 6) << "the shape at program start";
    EXPECT_EQ(end, 7);

    // A visible shape is saved and replaced by 0x30, 0, and restoring brings it back. A start of
    // 0x10, 0x1F or 0x20 is already hidden: it is left alone, nothing is saved, and restoring
    // gives the default 6, 7. In the last case the command's visible 0x0E, 0x0F wins over the
    // saved 0x0B, 0x0C.
    const CursorCase cases[] = {
        {"visible at start", 6, 7, false, 0x30, 0, 6, 7},
        {"another visible shape is saved", 0x0B, 0x0C, false, 0x30, 0, 0x0B, 0x0C},
        {"start 0x20 counts as hidden", 0x20, 7, false, 0x20, 7, 6, 7},
        {"start 0x10 counts as hidden", 0x10, 0x0F, false, 0x10, 0x0F, 6, 7},
        {"start 0x1F counts as hidden", 0x1F, 0, false, 0x1F, 0, 6, 7},
        {"a command that shows the cursor keeps its shape", 0x0B, 0x0C, true, 0x30, 0, 0x0E, 0x0F},
    };
    for (const CursorCase &c : cases) {
        std::vector<int> got = run_in_child([&c] {
            int s, e, hs, he;
            cursor_set_shape(c.start, c.end);
            hide_cursor();
            cursor_get_shape(&hs, &he);
            if (c.command_shows)
                cursor_set_shape(0x0E, 0x0F);
            restore_cursor();
            cursor_get_shape(&s, &e);
            return std::vector<int>{hs, he, s, e};
        });
        EXPECT_EQ(got, (std::vector<int>{c.hidden_start, c.hidden_end, c.final_start, c.final_end}))
            << c.what;
    }
}

struct CellCheck {
    int column, row;
    unsigned char byte;
};

struct WriterCase {
    const char *what;
    std::vector<std::pair<int, int>> gotos;  // in order, before the text
    std::string text;
    int end_column, end_row;
    std::vector<CellCheck> cells;
};

// Every case starts from a cleared screen with 'm' at (5, 2) and 'q' at
// (1, 25), so a scroll shows as 'm' on row 1 and 'q' on row 24.
TEST(ConsoleWriter, FollowsTheWriterRules)
{
    const std::string rule(80, '\xC4');
    // Positions are column first, then row, counted from 1. In the scrolling case 'y' lands on
    // (79, 25) and 'z' on (80, 25); the wrap then moves everything up a row, so both are expected
    // on row 24 and the cursor on (1, 25).
    const WriterCase cases[] = {
        {"80 characters from (1, 12) leave (1, 13)", {{1, 12}}, std::string(80, 'a'), 1, 13,
         {{1, 12, 'a'}, {80, 12, 'a'}, {1, 13, ' '}, {5, 2, 'm'}}},
        {"a glyph in column 80 wraps at once", {{80, 3}}, "xy", 2, 4, {{80, 3, 'x'}, {1, 4, 'y'}}},
        {"the rule from (1, 24) leaves (1, 25) and nothing scrolls", {{1, 24}}, rule, 1, 25,
         {{1, 24, 0xC4}, {80, 24, 0xC4}, {5, 2, 'm'}, {1, 25, 'q'}}},
        {"CR goes to column 1 of the same row", {{10, 5}}, "ab\rc", 2, 5,
         {{1, 5, 'c'}, {10, 5, 'a'}, {11, 5, 'b'}}},
        {"LF goes down in the same column", {{10, 5}}, "a\nb", 12, 6, {{10, 5, 'a'}, {11, 6, 'b'}, {1, 6, ' '}}},
        {"BS moves one column left", {{5, 7}}, "ab\bc", 7, 7, {{5, 7, 'a'}, {6, 7, 'c'}}},
        {"BS stops at column 1", {{2, 7}}, "\b\b\bz", 2, 7, {{1, 7, 'z'}, {2, 7, ' '}}},
        {"BEL draws nothing", {{3, 8}}, "a\ab", 5, 8, {{3, 8, 'a'}, {4, 8, 'b'}}},
        {"TAB is drawn as its glyph", {{3, 9}}, "\tb", 5, 9, {{3, 9, '\t'}, {4, 9, 'b'}}},
        {"a glyph in column 80 of row 25 scrolls; the new row is blank", {{79, 25}}, "yz", 1, 25,
         {{5, 1, 'm'}, {5, 2, ' '}, {1, 24, 'q'}, {79, 24, 'y'}, {80, 24, 'z'}, {1, 25, ' '}}},
        {"LF on row 25 scrolls and keeps the column", {{7, 25}}, "\n", 7, 25,
         {{5, 1, 'm'}, {1, 24, 'q'}, {1, 25, ' '}}},
        {"a goto off the screen is ignored", {{4, 4}, {1, 26}, {0, 1}, {81, 1}, {1, 0}}, "k", 5, 4,
         {{4, 4, 'k'}, {1, 1, ' '}}},
    };
    for (const WriterCase &c : cases) {
        // Sets the two markers anew for each case. Printing 'q' in column 1 of the last row only
        // moves the cursor to column 2, so the setup itself does not scroll.
        console_clear();
        console_goto(5, 2);
        console_print("m");
        console_goto(1, 25);
        console_print("q");
        // Invalid positions leave the cursor where the last valid one put it: after (4, 4) and
        // four bad ones, "k" is still drawn at (4, 4).
        for (const std::pair<int, int> &position : c.gotos)
            console_goto(position.first, position.second);
        console_print("%s", c.text.c_str());
        int column, row;
        console_cursor(&column, &row);
        EXPECT_EQ(std::make_pair(column, row), std::make_pair(c.end_column, c.end_row)) << c.what;
        for (const CellCheck &cell : c.cells)
            EXPECT_EQ(console_cell(cell.column, cell.row), cell.byte)
                << c.what << " at (" << cell.column << ", " << cell.row << ")";
    }
}

TEST(ConsoleWriter, ClearBlanksEveryCellAndHomesTheCursor)
{
    console_goto(30, 20);
    // From column 30 the 200 characters take 51 cells of row 20, all 80 of row 21 and 69 of row
    // 22, so there are several rows to blank.
    console_print("%s", std::string(200, 'x').c_str());
    console_clear();
    EXPECT_EQ(screen_rows(), std::vector<std::string>(25, std::string(80, ' ')));
    int column, row;
    console_cursor(&column, &row);
    EXPECT_EQ(std::make_pair(column, row), std::make_pair(1, 1));
}

TEST(StartScreen, MatchesTheGoldenScreenCellForCell)
{
    draw_start_screen();
    std::vector<std::string> golden = golden_start_screen();
    std::vector<std::string> rows = screen_rows();
    for (int row = 0; row < 25; row++)
        EXPECT_EQ(rows[row], golden[row]) << "row " << row + 1;
    int column, row;
    console_cursor(&column, &row);
    // Row 14 has the frame in column 1, a blank in column 2 and the 76 background cells in columns
    // 3 to 78, which leaves the cursor on 79.
    EXPECT_EQ(std::make_pair(column, row), std::make_pair(79, 14)) << "behind the progress background";
}

TEST(StatusLine, ShowsExactly78ColumnsWhateverCameBefore)
{
    // On a terminal: without one, nothing shows the status line, and the
    // stub leaves it undrawn.
    int shown_on = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(shown_on, 0);
    terminal_attach(shown_on, false);
    draw_start_screen();
    std::vector<std::string> golden = golden_start_screen();
    const std::string long_name(90, 'L');
    // The order matters: the two texts that fill all 78 columns come before the short ones, which
    // must blank what those left. "Unpacking: " takes 11 columns, so 67 of the 90 letters fit.
    const struct {
        const char *format;
        std::string name;
        std::string shown;
    } statuses[] = {
        {"Unpacking: %s", long_name, ("Unpacking: " + long_name).substr(0, 78)},
        {"Executing: %s", std::string(67, 'E'), "Executing: " + std::string(67, 'E')},
        {"Creating directory: %s", "DATA", "Creating directory: DATA"},
        {"Unpacking: %s", "A", "Unpacking: A"},
    };
    for (const auto &status : statuses) {
        show_status(status.format, status.name.c_str());
        std::vector<std::string> rows = screen_rows();
        std::string expected = status.shown + std::string(80 - status.shown.size(), ' ');
        EXPECT_EQ(rows[24], expected) << "no remnant of an earlier text, columns 79 and 80 blank";
        rows.pop_back();
        // Drops the golden row 25, where the status stands, to match the row popped above. After
        // the first pass this changes nothing.
        golden.resize(24);
        EXPECT_EQ(rows, golden) << "the screen above did not scroll";
        int column, row;
        console_cursor(&column, &row);
        // Stopping at 78 columns keeps the cursor off column 80 of the last row, where a glyph
        // would scroll the screen.
        EXPECT_EQ(std::make_pair(column, row), std::make_pair(79, 25));
    }
    terminal_close();
    close(shown_on);
}

struct ProgressCase {
    const char *what;
    int64_t length, position;
    int cells;
};

TEST(ProgressBar, DrawsPositionTimes77OverLengthCells)
{
    const int64_t big = (int64_t(1) << 32) + 400;
    // The cell count is position x 77 / length, rounded down and held to 77. For 308 bytes,
    // position 3 gives 231 / 308 = 0 and position 4 gives 1. For 307 bytes, 303 x 77 = 23331 is
    // just short of 76 x 307 = 23332, hence 75. The last case needs 64-bit arithmetic for the
    // product as well as for the length.
    const ProgressCase cases[] = {
        {"at the start", 308, 0, 0},
        {"position x 77 below the length", 308, 3, 0},
        {"the first cell", 308, 4, 1},
        {"halfway", 40000, 20000, 38},
        {"length - 4 of 308 bytes fills the background", 308, 304, 76},
        {"length - 4 of 307 bytes does not", 307, 303, 75},
        {"at the length, column 79 too", 308, 308, 77},
        {"past the length never more than 77", 308, 5000, 77},
        {"a length beyond 32 bits", big, big - 4, 76},
    };
    for (const ProgressCase &c : cases) {
        draw_start_screen();
        redraw_progress(c.position, c.length);
        std::string bar;
        // Builds columns 3 to 79: full blocks first, then the shaded background up to the 76th
        // cell. The 77th cell has no background and stays blank until the position reaches the
        // length.
        for (int i = 0; i < 77; i++)
            bar += i < c.cells ? "\xE2\x96\x88" : i < 76 ? "\xE2\x96\x92" : " ";
        EXPECT_EQ(screen_rows()[13], "\xE2\x94\x82 " + bar + "\xE2\x94\x82") << c.what;
    }
}

TEST(CommandOutput, BlanksRows17To23AndKeepsRow16)
{
    draw_start_screen();
    std::vector<std::string> golden = golden_start_screen();
    // Stand-ins for what a command left in the area.
    console_goto(1, 17);
    console_print("%s", std::string(7 * 80, 'x').c_str());

    begin_command_output();
    int column, row;
    console_cursor(&column, &row);
    EXPECT_EQ(std::make_pair(column, row), std::make_pair(1, 16)) << "over the frame's bottom row";
    // The command prints nothing, so row 16 must come through unchanged although the cursor was
    // put on it.
    EXPECT_EQ(command_run("true"), 0);
    end_command_output();

    EXPECT_EQ(screen_rows(), golden);
    console_cursor(&column, &row);
    EXPECT_EQ(std::make_pair(column, row), std::make_pair(1, 24));
}

TEST(Completion, ClearsTheScreenAndWritesTheMessageToStandardOutput)
{
    const struct {
        int64_t failures;
        std::string message;
    } cases[] = {
        {0, "Installation complete. Type VEMO <\xE2\x94\x80\xE2\x94\x98 to start."},
        {3, "Installation incomplete: 3 item(s) failed. The installer was kept."},
    };
    ScratchDir scratch;
    for (const auto &c : cases) {
        draw_start_screen();
        std::string path = scratch.path + "/out";
        // Empties the buffer before descriptor 1 is redirected; otherwise earlier test output
        // would end up in the file. The flush after the call likewise gets the message into the
        // file before descriptor 1 is given back.
        fflush(stdout);
        int saved = dup(1);
        int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        close(out);
        show_completion(c.failures);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);

        EXPECT_EQ(read_file(path), c.message) << "no line end";
        EXPECT_EQ(screen_rows(), std::vector<std::string>(25, std::string(80, ' ')))
            << "redirected, the message does not reach the screen";
        int column, row;
        console_cursor(&column, &row);
        EXPECT_EQ(std::make_pair(column, row), std::make_pair(1, 24));
    }
}

}  // namespace
