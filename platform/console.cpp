// The text console: an 80x25 screen of code page 437 cells with one cursor,
// written by the console writer rules, and text for standard output.
#include "platform/platform.h"

#include "platform/terminal.h"

#include <stdio.h>
#include <string.h>

// Longest text that one console or standard output print formats.
enum { PRINT_BUFFER = 1024 };

static unsigned char cells[CONSOLE_ROWS][CONSOLE_COLUMNS];
// Cells written since the mirror last looked, so that a write of the value
// a cell already holds still reaches a terminal the mirror no longer trusts.
static bool written[CONSOLE_ROWS][CONSOLE_COLUMNS];
// Rows with a cell written since then, so that the mirror looks at no other.
static bool row_written[CONSOLE_ROWS];
static bool cells_ready = false;
static int cursor_column = 1;
static int cursor_row = 1;
static int shape_start = 6;
static int shape_end = 7;

static void cells_prepare(void)
{
    if (!cells_ready) {
        memset(cells, ' ', sizeof cells);
        cells_ready = true;
    }
}

static void screen_scroll(void)
{
    memmove(cells[0], cells[1], sizeof cells - sizeof cells[0]);
    memset(cells[CONSOLE_ROWS - 1], ' ', sizeof cells[0]);
    memset(written, true, sizeof written);
    memset(row_written, true, sizeof row_written);
}

// The cursor moves one row down; below row 25 the screen scrolls instead.
static void cursor_down(void)
{
    if (cursor_row == CONSOLE_ROWS)
        screen_scroll();
    else
        cursor_row++;
}

// Draws the byte as its glyph at the cursor, whatever it is.
static void console_put_glyph(unsigned char byte)
{
    cells[cursor_row - 1][cursor_column - 1] = byte;
    written[cursor_row - 1][cursor_column - 1] = true;
    row_written[cursor_row - 1] = true;
    if (cursor_column == CONSOLE_COLUMNS) {
        cursor_column = 1;
        cursor_down();
    } else {
        cursor_column++;
    }
}

static void console_put(unsigned char byte)
{
    switch (byte) {
    case '\r':
        cursor_column = 1;
        return;
    case '\n':
        cursor_down();
        return;
    case '\a':
        return;
    case '\b':
        if (cursor_column > 1)
            cursor_column--;
        return;
    default:
        console_put_glyph(byte);
    }
}

void console_clear(void)
{
    memset(cells, ' ', sizeof cells);
    memset(written, true, sizeof written);
    memset(row_written, true, sizeof row_written);
    cells_ready = true;
    cursor_column = 1;
    cursor_row = 1;
}

void console_goto(int column, int row)
{
    if (column < 1 || column > CONSOLE_COLUMNS || row < 1 || row > CONSOLE_ROWS)
        return;
    cursor_column = column;
    cursor_row = row;
}

// Formats into text, cut at its size. Returns the length, or -1.
static int text_vformat(char *text, size_t size, const char *format, va_list arguments)
{
    int length = vsnprintf(text, size, format, arguments);
    if (length >= (int)size)
        length = (int)size - 1;
    return length;
}

static void console_put_text(const char *text, int length)
{
    cells_prepare();
    for (int i = 0; i < length; i++)
        console_put((unsigned char)text[i]);
}

void console_vprint(const char *format, va_list arguments)
{
    char text[PRINT_BUFFER];
    int length = text_vformat(text, sizeof text, format, arguments);
    if (length >= 0)
        console_put_text(text, length);
}

void console_write(const char *text)
{
    console_put_text(text, (int)strnlen(text, PRINT_BUFFER - 1));
}

void console_write_glyphs(const char *text)
{
    cells_prepare();
    for (const unsigned char *byte = (const unsigned char *)text; *byte; byte++)
        console_put_glyph(*byte);
}

void console_print(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    console_vprint(format, arguments);
    va_end(arguments);
}

void stdout_print(const char *format, ...)
{
    char text[PRINT_BUFFER];
    va_list arguments;
    va_start(arguments, format);
    int length = text_vformat(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length >= 0)
        terminal_write_stdout(text, length);
}

void stdout_write(const char *text)
{
    terminal_write_stdout(text, (int)strnlen(text, PRINT_BUFFER - 1));
}

void cursor_get_shape(int *start, int *end)
{
    *start = shape_start;
    *end = shape_end;
}

void cursor_set_shape(int start, int end)
{
    shape_start = start & 0xFF;
    shape_end = end & 0xFF;
}

unsigned char console_cell(int column, int row)
{
    cells_prepare();
    if (column < 1 || column > CONSOLE_COLUMNS || row < 1 || row > CONSOLE_ROWS)
        return ' ';
    return cells[row - 1][column - 1];
}

void console_cursor(int *column, int *row)
{
    *column = cursor_column;
    *row = cursor_row;
}

bool console_cell_written(int column, int row)
{
    if (column < 1 || column > CONSOLE_COLUMNS || row < 1 || row > CONSOLE_ROWS)
        return false;
    return written[row - 1][column - 1];
}

bool console_row_written(int row)
{
    return row >= 1 && row <= CONSOLE_ROWS && row_written[row - 1];
}

void console_forget_writes(void)
{
    memset(written, false, sizeof written);
    memset(row_written, false, sizeof row_written);
}
