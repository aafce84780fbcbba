// The console mirror: shows the in-memory 80x25 screen in the top-left cells
// of the console window through the console API (no escape sequences),
// writing the cells that the console's diff finds changed, one span a row,
// with the code page 437 glyphs in the colours of the cell under the cursor
// at the start. The cursor's place and shape go through the console too. It
// gives the console back on a normal end and on an interrupt.
#include "platform/terminal.h"

#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

// The console's handle, kept in the screen's state as a number.
static HANDLE console_out(void)
{
    return (HANDLE)screen_state.terminal.handle;
}

static void shown_forget(void)
{
    TerminalMode *mode = &screen_state.terminal;
    console_forget_shown();
    mode->cursor_column = mode->cursor_row = 0;
    mode->shape_start = mode->shape_end = -1;
    mode->size_known = false;
}

// Where the window stands now: the screen is drawn at its top-left.
static void geometry_query(void)
{
    TerminalMode *mode = &screen_state.terminal;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console_out(), &info)) {
        mode->columns = CONSOLE_COLUMNS;
        mode->rows = CONSOLE_ROWS;
        return;
    }
    mode->left = info.srWindow.Left;
    mode->top = info.srWindow.Top;
    mode->columns = info.srWindow.Right - info.srWindow.Left + 1;
    mode->rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    mode->size_known = true;
}

void terminal_invalidate(void)
{
    shown_forget();
}

// The cursor's size in percent of a cell for a DOS shape of scan lines 0
// to 7: the default 6 to 7 is the console's default quarter cell.
static DWORD cursor_percent(int start, int end)
{
    int lines = (end & 0x1F) - (start & 0x1F) + 1;
    int percent = lines * 100 / 8;
    return percent < 1 ? 1 : percent > 100 ? 100 : (DWORD)percent;
}

void terminal_emit_span(int column, int row, const unsigned char *cells, int count)
{
    const TerminalMode *mode = &screen_state.terminal;
    CHAR_INFO wide[CONSOLE_COLUMNS];
    for (int i = 0; i < count; i++) {
        wide[i].Char.UnicodeChar = glyph_wide(cells[i]);
        wide[i].Attributes = (WORD)mode->attribute;
    }
    COORD size = {(SHORT)count, 1}, origin = {0, 0};
    SMALL_RECT area = {(SHORT)(mode->left + column - 1), (SHORT)(mode->top + row - 1),
                       (SHORT)(mode->left + column + count - 2), (SHORT)(mode->top + row - 1)};
    WriteConsoleOutputW(console_out(), wide, size, origin, &area);
    screen_state.terminal.restore_pending = 1;
}

void terminal_present(void)
{
    TerminalMode *mode = &screen_state.terminal;
    if (!mode->attached) {
        console_forget_writes();
        return;
    }
    interrupt_hold();
    if (!mode->size_known)
        geometry_query();
    int visible_columns = mode->columns < CONSOLE_COLUMNS ? mode->columns : CONSOLE_COLUMNS;
    int visible_rows = mode->rows < CONSOLE_ROWS ? mode->rows : CONSOLE_ROWS;
    mode->bottom_row = visible_rows;
    int start, end;
    cursor_get_shape(&start, &end);
    bool visible = (start & CURSOR_HIDDEN_BITS) == 0;
    // Hidden before drawing, shown after, so the cursor never flickers about.
    CONSOLE_CURSOR_INFO cursor = {cursor_percent(start, end), visible};
    bool shape_changed = start != mode->shape_start || end != mode->shape_end;
    if (shape_changed && !visible)
        SetConsoleCursorInfo(console_out(), &cursor);
    console_present_cells(visible_columns, visible_rows);
    int column, row;
    console_cursor(&column, &row);
    if (column > mode->columns)
        column = mode->columns;
    if (row > mode->rows)
        row = mode->rows;
    if (column != mode->cursor_column || row != mode->cursor_row) {
        COORD place = {(SHORT)(mode->left + column - 1), (SHORT)(mode->top + row - 1)};
        SetConsoleCursorPosition(console_out(), place);
        mode->cursor_column = column;
        mode->cursor_row = row;
    }
    if (shape_changed && visible)
        SetConsoleCursorInfo(console_out(), &cursor);
    if (shape_changed)
        mode->restore_pending = 1;
    mode->shape_start = start;
    mode->shape_end = end;
    interrupt_allow();
}

void terminal_restore(void)
{
    TerminalMode *mode = &screen_state.terminal;
    if (!mode->restore_pending || !mode->attached)
        return;
    mode->restore_pending = 0;
    // The colours were only ever given to cells: the console's own stay.
    CONSOLE_CURSOR_INFO saved = {(DWORD)mode->saved_size, mode->saved_visible};
    SetConsoleCursorInfo(console_out(), &saved);
}

// Writes every cell that the console is known to show once more, in other
// colours first: a terminal that a console stands on (wine's) echoes the
// keyboard's ^C where its own cursor was left, over whatever the screen
// showed there, which the console does not know of and so would not mend
// from the same cells alone.
static void shown_repaint(void)
{
    const TerminalMode *mode = &screen_state.terminal;
    int visible_columns = mode->columns < CONSOLE_COLUMNS ? mode->columns : CONSOLE_COLUMNS;
    for (int row = 1; row <= mode->bottom_row; row++) {
        const uint16_t *shown = screen_state.shown[row - 1];
        CHAR_INFO cells[CONSOLE_COLUMNS];
        int count = 0;
        while (count < visible_columns && shown[count] != CELL_UNKNOWN) {
            cells[count].Char.UnicodeChar = glyph_wide((unsigned char)shown[count]);
            count++;
        }
        if (count == 0)
            continue;
        COORD size = {(SHORT)count, 1}, origin = {0, 0};
        SMALL_RECT area = {(SHORT)mode->left, (SHORT)(mode->top + row - 1), (SHORT)(mode->left + count - 1),
                           (SHORT)(mode->top + row - 1)};
        WORD attributes[2] = {(WORD)(mode->attribute ^ 0x07), (WORD)mode->attribute};
        for (WORD attribute : attributes) {
            for (int column = 0; column < count; column++)
                cells[column].Attributes = attribute;
            SMALL_RECT written = area;
            WriteConsoleOutputW(console_out(), cells, size, origin, &written);
        }
    }
}

void terminal_give_back(void)
{
    const TerminalMode *mode = &screen_state.terminal;
    if (!mode->restore_pending || !mode->attached)
        return;
    shown_repaint();
    COORD place = {(SHORT)mode->left, (SHORT)(mode->top + mode->bottom_row - 1)};
    SetConsoleCursorPosition(console_out(), place);
    DWORD written;
    WriteConsoleW(console_out(), L"\r\n", 2, &written, 0);
    terminal_restore();
}

int terminal_open(void)
{
    terminal_close();
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0,
                             OPEN_EXISTING, 0, 0);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (out == INVALID_HANDLE_VALUE)
        return -1;
    if (!GetConsoleScreenBufferInfo(out, &info)) {
        CloseHandle(out);
        return -1;
    }
    TerminalMode *mode = &screen_state.terminal;
    mode->handle = (intptr_t)out;
    mode->owns_handle = true;
    // A span costs a call, and the cells between two changed ones nothing
    // worth one: each row goes as one span, from its first changed cell to
    // its last.
    mode->span_gap = CONSOLE_COLUMNS;
    // The colours in which the console shows text here and now.
    WORD attribute = info.wAttributes;
    DWORD read = 0;
    if (!ReadConsoleOutputAttribute(out, &attribute, 1, info.dwCursorPosition, &read) || read != 1)
        attribute = info.wAttributes;
    mode->attribute = attribute;
    CONSOLE_CURSOR_INFO saved;
    if (!GetConsoleCursorInfo(out, &saved))
        saved = CONSOLE_CURSOR_INFO{25, TRUE};
    mode->saved_size = (int)saved.dwSize;
    mode->saved_visible = saved.bVisible;
    shown_forget();
    console_forget_writes();
    mode->restore_pending = 0;
    mode->attached = 1;
    interrupt_catch();
    return 0;
}

void terminal_close(void)
{
    TerminalMode *mode = &screen_state.terminal;
    terminal_restore();
    interrupt_release();
    if (mode->attached && mode->owns_handle)
        CloseHandle(console_out());
    mode->attached = 0;
    mode->owns_handle = false;
}

int terminal_room(void)
{
    const TerminalMode *mode = &screen_state.terminal;
    if (!mode->attached || !mode->size_known)
        return -1;
    int column, row;
    console_cursor(&column, &row);
    if (row > mode->rows || column > mode->columns)
        return 0;
    return mode->columns - column + 1;
}

void terminal_write_stdout(const char *text, int length)
{
    // The console shows the screen up to here, with its cursor at ours.
    terminal_present();
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
        // Clipped as the screen is, so that a small window neither wraps
        // nor scrolls it; control bytes keep their meaning.
        int room = terminal_room();
        if (room >= 0 && length > room)
            length = room;
        wchar_t wide[1024];
        int count = 0;
        for (int i = 0; i < length && count < 1024; i++) {
            unsigned char byte = (unsigned char)text[i];
            wide[count++] = byte < 0x80 ? (wchar_t)byte : glyph_wide(byte);
        }
        DWORD written;
        WriteConsoleW(out, wide, (DWORD)count, &written, 0);
        // Text on the console that the mirror did not write.
        terminal_invalidate();
        return;
    }
    // Redirected: bytes, as on POSIX.
    cp437_print(text, length);
}
