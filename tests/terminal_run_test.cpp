// The built installer on a real terminal emulator: tmux, in a detached
// session of a chosen size, on a private server that each test kills.
#include "screen_support.h"
#include "test_support.h"

#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <thread>

namespace {

const std::string COMPLETE_MESSAGE = "Installation complete. Type VEMO <\xE2\x94\x80\xE2\x94\x98 to start.";

bool wait_until(const std::function<bool()> &ready)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// The first count characters of UTF-8 text.
std::string utf8_prefix(const std::string &text, size_t count)
{
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); i++)
        if ((text[i] & 0xC0) != 0x80 && seen++ == count)
            return text.substr(0, i);
    return text;
}

// UTF-8 glyphs of the screen as the ASCII look-alikes a terminal without
// UTF-8 gets.
std::string as_lookalikes(const std::string &text)
{
    std::map<std::string, char> lookalike;
    for (int byte = 0; byte < 256; byte++)
        lookalike.emplace(cp437_glyph((unsigned char)byte), cp437_lookalike((unsigned char)byte));
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        while (i + length < text.size() && (text[i + length] & 0xC0) == 0x80)
            length++;
        out += lookalike.at(text.substr(i, length));
        i += length;
    }
    return out;
}

struct Terminal {
    const char *what;
    int columns, rows;
    const char *locale;
};

void PrintTo(const Terminal &terminal, std::ostream *out) { *out << terminal.what; }

class TerminalRun : public ::testing::TestWithParam<Terminal> {
protected:
    ScratchDir scratch;
    std::unique_ptr<TmuxPane> session;

    // Lays down an installer whose command waits on a fifo, and starts it in
    // a tmux pane of the terminal's size.
    void start()
    {
        const Terminal &terminal = GetParam();
        std::string root = scratch.path;
        write_installer(root + "/setup", read_stub(),
                        {dir_entry("."), file_entry("VEMO.EXE", pattern_bytes(30000, 3)), exec_entry("HOLD")});
        // The command interpreter: tells the installer's process id, writes
        // over row 16, and waits until the test lets it go.
        write_file(root + "/hold.sh",
                   "#!/bin/sh\necho $PPID > installer.pid\nprintf 'command output'\nread line < release.fifo\n");
        // The shell's own word on a killed installer goes to a file.
        write_file(root + "/run.sh", std::string("exec 2>shell.err\nLC_ALL=") + terminal.locale +
                                         " COMSPEC=\"$PWD/hold.sh\" ./setup\necho $? > status\nexec sleep 600\n");
        chmod((root + "/hold.sh").c_str(), 0755);
        ASSERT_EQ(mkfifo((root + "/release.fifo").c_str(), 0600), 0);
        session.reset(new TmuxPane(std::to_string(terminal.columns)));
        session->tmux("new-session -d -s run -x " + std::to_string(terminal.columns) + " -y " +
                      std::to_string(terminal.rows) + " -c " + root + " 'sh run.sh'");
        ASSERT_EQ(session->show("#{pane_width}x#{pane_height}"),
                  std::to_string(terminal.columns) + "x" + std::to_string(terminal.rows));
    }

    void release()
    {
        int fd = open((scratch.path + "/release.fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ssize_t ignored = write(fd, "\n", 1);
            (void)ignored;
            close(fd);
        }
    }

    void TearDown() override { release(); }

    // The golden text of a row as this terminal shows it.
    std::string shown(std::string row)
    {
        const Terminal &terminal = GetParam();
        if (std::string(terminal.locale) == "C")
            row = as_lookalikes(row);
        return trim_right(utf8_prefix(row, (size_t)terminal.columns));
    }

    bool command_waits()
    {
        std::vector<std::string> rows = session->rows();
        return rows.size() >= 16 && rows[15].compare(0, 14, "command output") == 0;
    }

    bool installer_ended() { return path_exists(scratch.path + "/status"); }

    int installer_status()
    {
        // The shell writes the status a moment after the file appears.
        wait_until([this] { return contains(read_file(scratch.path + "/status"), "\n"); });
        return std::stoi(read_file(scratch.path + "/status"));
    }
};

TEST_P(TerminalRun, ShowsTheStartScreenWhileACommandWaitsThenTheCompletionScreen)
{
    const Terminal &terminal = GetParam();
    start();
    ASSERT_TRUE(wait_until([this] { return command_waits(); })) << "the command's output on row 16";

    std::vector<std::string> golden = golden_start_screen();
    golden[13] = "\xE2\x94\x82 " + repeat("\xE2\x96\x88", 76) + " \xE2\x94\x82";
    golden[24] = "Executing: HOLD";
    std::vector<std::string> rows = session->rows();
    ASSERT_EQ(rows.size(), (size_t)terminal.rows);
    for (int row = 0; row < terminal.rows && row < 25; row++) {
        if (row == 15)
            continue;
        EXPECT_EQ(rows[row], shown(golden[row])) << "row " << row + 1;
    }
    for (int row = 25; row < terminal.rows; row++)
        EXPECT_EQ(rows[row], "") << "row " << row + 1 << " is outside the display";
    EXPECT_EQ(rows[15], shown("command output" + repeat("\xE2\x94\x80", 65) + "\xE2\x94\x98"))
        << "the command writes over the frame's bottom row";
    EXPECT_EQ(session->show("#{cursor_flag}"), "0") << "hidden while the command runs";

    release();
    ASSERT_TRUE(wait_until([this] { return installer_ended(); }));
    EXPECT_EQ(installer_status(), 0);
    EXPECT_FALSE(path_exists(scratch.path + "/setup"));
    rows = session->rows();
    for (int row = 0; row < terminal.rows; row++)
        EXPECT_EQ(rows[row], row == 11 ? shown(COMPLETE_MESSAGE) : "")
            << "row " << row + 1 << ": the completion message is shown as the screen is";
    EXPECT_EQ(session->show("#{cursor_flag}"), "1");
    EXPECT_EQ(session->show("#{cursor_x},#{cursor_y}"),
              "0," + std::to_string(std::min(23, terminal.rows - 1)));
}

TEST_P(TerminalRun, AnInterruptedRunShowsTheCursorAndKeepsTheInstaller)
{
    const Terminal &terminal = GetParam();
    start();
    ASSERT_TRUE(wait_until([this] { return command_waits(); }));
    // The command names the installer; under load its line may come a
    // moment after its output shows.
    std::string pid_path = scratch.path + "/installer.pid";
    ASSERT_TRUE(wait_until([&] { return contains(read_file(pid_path), "\n"); })) << "the command names the installer";
    pid_t installer = std::stoi(read_file(pid_path));
    ASSERT_EQ(kill(installer, SIGTERM), 0);
    ASSERT_TRUE(wait_until([this] { return installer_ended(); }));

    EXPECT_EQ(installer_status(), 128 + SIGTERM) << "ended by the signal";
    EXPECT_TRUE(path_exists(scratch.path + "/setup"));
    EXPECT_EQ(session->show("#{cursor_flag}"), "1");
    EXPECT_EQ(session->show("#{cursor_x},#{cursor_y}"),
              "0," + std::to_string(std::min(25, terminal.rows - 1)))
        << "on a fresh line below the display";
}

// A terminal too small for the screen: the completion line, or the
// incompleteness line, cannot show where the screen puts it (row 12, from
// column 1), so it is said below the display, whole, and the shell's
// prompt comes on the line after it.
TEST(SmallTerminals, TheLastLineIsSaidBelowWhatIsDrawn)
{
    struct Size {
        int columns, rows;
    } sizes[] = {{80, 11}, {80, 5}, {40, 25}, {30, 8}};
    const std::string incomplete = "Installation incomplete: 1 item(s) failed. The installer was kept.";
    for (const Size &size : sizes) {
        for (bool complete : {true, false}) {
            std::string what = std::to_string(size.columns) + "x" + std::to_string(size.rows) +
                               (complete ? " complete" : " incomplete");
            SCOPED_TRACE(what);
            ScratchDir scratch;
            std::vector<Entry> package = {dir_entry("."), file_entry("A.TXT", "a")};
            if (!complete)
                package.push_back(dir_entry("NO\\SUCH"));
            write_installer(scratch.path + "/setup", read_stub(), package);
            write_file(scratch.path + "/run.sh", "exec 2>shell.err\nLC_ALL=C.UTF-8 ./setup\necho $? > status\nexec sleep 600\n");
            // A server of its own for each case: the last one's may still
            // be going away, and a session asked of it would never start.
            TmuxPane session("small-" + std::to_string(size.columns) + "x" + std::to_string(size.rows) +
                             (complete ? "-complete" : "-incomplete"));
            session.tmux("new-session -d -s run -x " + std::to_string(size.columns) + " -y " +
                         std::to_string(size.rows) + " -c " + scratch.path + " 'sh run.sh'");
            std::string status = scratch.path + "/status";
            ASSERT_TRUE(wait_until([&] { return path_exists(status) && contains(read_file(status), "\n"); }));
            EXPECT_EQ(std::stoi(read_file(status)), complete ? 0 : 1);
            // The line as the terminal wraps it: whole rows of its width.
            const std::string &line = complete ? COMPLETE_MESSAGE : incomplete;
            std::vector<std::string> pieces;
            for (size_t at = 0; utf8_prefix(line, at).size() < line.size(); at += (size_t)size.columns) {
                std::string before = utf8_prefix(line, at);
                pieces.push_back(trim_right(utf8_prefix(line, at + (size_t)size.columns).substr(before.size())));
            }
            std::vector<std::string> rows = session.rows();
            int first = -1;
            for (size_t row = 0; first < 0 && row + pieces.size() <= rows.size(); row++)
                if (std::equal(pieces.begin(), pieces.end(), rows.begin() + (long)row))
                    first = (int)row;
            ASSERT_GE(first, 0) << "the whole line is on the terminal";
            // The cursor is at the start of the row after it: what comes
            // next writes nothing over it.
            EXPECT_EQ(session.show("#{cursor_x},#{cursor_y}"), "0," + std::to_string(first + (int)pieces.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalRun,
                         ::testing::Values(Terminal{"80x25", 80, 25, "C.UTF-8"},
                                           Terminal{"larger", 100, 30, "C.UTF-8"},
                                           Terminal{"smaller_ascii", 60, 20, "C"}),
                         [](const ::testing::TestParamInfo<Terminal> &info) { return info.param.what; });

}  // namespace
