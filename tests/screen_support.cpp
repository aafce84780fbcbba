#include "screen_support.h"

#include "platform/cp437.h"
#include "platform/platform.h"
#include "test_support.h"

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
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string row = text.substr(start, end - start);
        rows.push_back(row + std::string(80 - utf8_length(row), ' '));
    }
    return rows;
}
