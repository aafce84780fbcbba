// Reading the in-memory screen back as text, and the golden start screen.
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

#endif
