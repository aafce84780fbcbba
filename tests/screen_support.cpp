/*
 * Turns the in-memory console into rows of UTF-8 text and the golden file into rows of the same
 * shape, so that a test can compare the two directly. The pane type runs one shell command per
 * call, and its calls reach the same tmux server through the socket name.
 */
#include "screen_support.h"

#include "platform/cp437.h"
#include "platform/platform.h"
#include "test_support.h"

#include <unistd.h>

std::vector<std::string> screen_rows()
{
    std::vector<std::string> rows;
    for (int row = 1; row <= CONSOLE_ROWS; row++) {
        std::string text;
        for (int column = 1; column <= CONSOLE_COLUMNS; column++)
            text += cp437_glyph(console_cell(column, row));
        rows.push_back(text);
    }
    return rows;
}

size_t utf8_length(const std::string &text)
{
    size_t count = 0;
    // Continuation bytes look like 10xxxxxx and are skipped: E2 96 88 counts as 1.
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80)
            count++;
    return count;
}

std::vector<std::string> golden_start_screen()
{
    std::string text = read_file(VEMO_GOLDEN_DIR "/start_screen.txt");
    std::vector<std::string> rows;
    size_t start = 0;
    // Only text ended by a line feed becomes a row.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string row = text.substr(start, end - start);
        // Pads by code points, not bytes; a row may hold at most 80 of them.
        rows.push_back(row + std::string(80 - utf8_length(row), ' '));
    }
    return rows;
}

std::string trim_right(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

TmuxPane::TmuxPane(const std::string &name) : socket("vemo-" + std::to_string(getpid()) + "-" + name) {}

TmuxPane::~TmuxPane()
{
    tmux("kill-server");
}

std::string TmuxPane::tmux(const std::string &arguments) const
{
    // The empty configuration keeps the user's settings out. Errors are dropped, so a failed
    // command yields just its standard output.
    return command_output("TERM=xterm-256color LC_ALL=C.UTF-8 tmux -L " + socket + " -f /dev/null " + arguments +
                          " 2>/dev/null");
}

std::vector<std::string> TmuxPane::rows() const
{
    std::string text = tmux("capture-pane -p -t run");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(trim_right(text.substr(start, end - start)));
    return out;
}

std::string TmuxPane::show(const std::string &format) const
{
    // The format stands in single quotes and so must not contain one.
    std::string text = tmux("display -p -t run '" + format + "'");
    return text.substr(0, text.find('\n'));
}
