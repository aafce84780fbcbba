// Reading the in-memory screen back as text, the golden start screen, and
// tmux, the terminal emulator that the built stubs are run on.
#ifndef VEMO_SCREEN_SUPPORT_H
#define VEMO_SCREEN_SUPPORT_H

#include <string>
#include <vector>

// The 25 rows of the screen, each as the UTF-8 text of its 80 glyphs.
std::vector<std::string> screen_rows();
// tests/golden/start_screen.txt: UTF-8, one line per row, trailing blanks
// left off; each line comes back padded to 80 columns.
std::vector<std::string> golden_start_screen();
// The number of characters (code points) in UTF-8 text.
size_t utf8_length(const std::string &text);
// The text without the blanks at its end.
std::string trim_right(std::string text);

// A tmux server of its own, on a socket named for this process and the
// name, where a test starts one pane "run"; killed on destruction.
struct TmuxPane {
    std::string socket;
    explicit TmuxPane(const std::string &name);
    ~TmuxPane();
    TmuxPane(const TmuxPane &) = delete;
    TmuxPane &operator=(const TmuxPane &) = delete;
    // What a tmux command on this server writes to standard output.
    std::string tmux(const std::string &arguments) const;
    // The pane's rows as it shows them, each without its trailing blanks.
    std::vector<std::string> rows() const;
    // A format of tmux's about the pane, such as "#{cursor_flag}".
    std::string show(const std::string &format) const;
};

#endif
