// The text console: an 80x25 screen of code page 437 cells with one cursor,
// written by the console writer rules, and text for standard output; the
// screen's state, and the one loop that finds what a terminal must be sent.
#include "platform/platform.h"

#include "platform/terminal.h"

#include <stdio.h>
#include <string.h>

// Longest text that one console or standard output print formats.
enum { PRINT_BUFFER = 1024 };

ScreenState screen_state;

// The screen as a program starts with it: blank, the cursor at (1, 1) in
// the default shape. Every operation on it comes here first.
static ScreenState *screen_prepare(void)
{
    ScreenState *screen = &screen_state;
    if (!screen->ready) {
        memset(screen->cells, ' ', sizeof screen->cells);
        screen->cursor_column = screen->cursor_row = 1;
        screen->shape_start = screen->saved_start = 6;
        screen->shape_end = screen->saved_end = 7;
        screen->ready = true;
    }
    return screen;
}

void console_mark_written(void)
{
    memset(screen_state.written, true, sizeof screen_state.written);
    memset(screen_state.row_written, true, sizeof screen_state.row_written);
}

static void screen_scroll(ScreenState *screen)
{
    memmove(screen->cells[0], screen->cells[1], sizeof screen->cells - sizeof screen->cells[0]);
    memset(screen->cells[CONSOLE_ROWS - 1], ' ', sizeof screen->cells[0]);
    console_mark_written();
}

// The cursor moves one row down; below row 25 the screen scrolls instead.
static void cursor_down(ScreenState *screen)
{
    if (screen->cursor_row == CONSOLE_ROWS)
        screen_scroll(screen);
    else
        screen->cursor_row++;
}

// Draws the byte as its glyph at the cursor, whatever it is.
static void console_put_glyph(ScreenState *screen, unsigned char byte)
{
    screen->cells[screen->cursor_row - 1][screen->cursor_column - 1] = byte;
    screen->written[screen->cursor_row - 1][screen->cursor_column - 1] = true;
    screen->row_written[screen->cursor_row - 1] = true;
    if (screen->cursor_column == CONSOLE_COLUMNS) {
        screen->cursor_column = 1;
        cursor_down(screen);
    } else {
        screen->cursor_column++;
    }
}

static void console_put(ScreenState *screen, unsigned char byte)
{
    switch (byte) {
    case '\r':
        screen->cursor_column = 1;
        return;
    case '\n':
        cursor_down(screen);
        return;
    case '\a':
        return;
    case '\b':
        if (screen->cursor_column > 1)
            screen->cursor_column--;
        return;
    default:
        console_put_glyph(screen, byte);
    }
}

void console_clear(void)
{
    ScreenState *screen = screen_prepare();
    memset(screen->cells, ' ', sizeof screen->cells);
    console_mark_written();
    screen->cursor_column = 1;
    screen->cursor_row = 1;
}

void console_goto(int column, int row)
{
    ScreenState *screen = screen_prepare();
    if (column < 1 || column > CONSOLE_COLUMNS || row < 1 || row > CONSOLE_ROWS)
        return;
    screen->cursor_column = column;
    screen->cursor_row = row;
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
    ScreenState *screen = screen_prepare();
    for (int i = 0; i < length; i++)
        console_put(screen, (unsigned char)text[i]);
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
    ScreenState *screen = screen_prepare();
    for (const unsigned char *byte = (const unsigned char *)text; *byte; byte++)
        console_put_glyph(screen, *byte);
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
    ScreenState *screen = screen_prepare();
    *start = screen->shape_start;
    *end = screen->shape_end;
}

void cursor_set_shape(int start, int end)
{
    ScreenState *screen = screen_prepare();
    screen->shape_start = start & 0xFF;
    screen->shape_end = end & 0xFF;
}

unsigned char console_cell(int column, int row)
{
    ScreenState *screen = screen_prepare();
    if (column < 1 || column > CONSOLE_COLUMNS || row < 1 || row > CONSOLE_ROWS)
        return ' ';
    return screen->cells[row - 1][column - 1];
}

void console_cursor(int *column, int *row)
{
    ScreenState *screen = screen_prepare();
    *column = screen->cursor_column;
    *row = screen->cursor_row;
}

void console_forget_writes(void)
{
    memset(screen_state.written, false, sizeof screen_state.written);
    memset(screen_state.row_written, false, sizeof screen_state.row_written);
}

void console_forget_shown(void)
{
    for (int row = 0; row < CONSOLE_ROWS; row++)
        for (int column = 0; column < CONSOLE_COLUMNS; column++)
            screen_state.shown[row][column] = CELL_UNKNOWN;
}

// Whether the terminal is to be sent the cell: it shows another byte there,
// or it may show anything there and the cell was written since it was last
// trusted.
static bool cell_changed(const ScreenState *screen, int column, int row)
{
    uint16_t known = screen->shown[row - 1][column - 1];
    unsigned char byte = screen->cells[row - 1][column - 1];
    return known == CELL_UNKNOWN ? screen->written[row - 1][column - 1] : known != byte;
}

void console_present_cells(int columns, int rows)
{
    ScreenState *screen = screen_prepare();
    int gap = screen->terminal.span_gap;
    for (int row = 1; row <= rows; row++) {
        // A row with no cell written since the last present shows what it
        // showed.
        if (!screen->row_written[row - 1])
            continue;
        for (int column = 1; column <= columns; column++) {
            if (!cell_changed(screen, column, row))
                continue;
            int last = column;
            for (int next = column + 1; next <= columns && next - last <= gap + 1; next++)
                if (cell_changed(screen, next, row))
                    last = next;
            const unsigned char *cells = &screen->cells[row - 1][column - 1];
            terminal_emit_span(column, row, cells, last - column + 1);
            for (int shown = column; shown <= last; shown++)
                screen->shown[row - 1][shown - 1] = screen->cells[row - 1][shown - 1];
            column = last;
        }
    }
    console_forget_writes();
}
