// The console mirror: shows the in-memory 80x25 screen in the top-left cells
// of the console window through the console API (no escape sequences),
// writing only the cells that changed, one span a row, with the code page
// 437 glyphs in the colours of the cell under the cursor at the start. The
// cursor's place and shape go through the console too. It gives the console
// back on a normal end and on an interrupt.
#include "platform/terminal.h"

#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { CELL_UNKNOWN = 0x100 };  // the console may show anything in this cell

struct ConsoleMirror {
    HANDLE out;                  // INVALID_HANDLE_VALUE: memory only
    bool geometry_known;
    SHORT left, top;             // the window's top-left cell in the buffer
    int columns, rows;           // the window's size
    WORD attribute;              // the colours of every cell drawn
    CONSOLE_CURSOR_INFO saved;   // the cursor as it was at the start
    int cursor_column;           // where the console's cursor is; 0 when unknown
    int cursor_row;
    int cursor_start, cursor_end;  // the shape last given, -1 when unknown
};

static ConsoleMirror mirror = {INVALID_HANDLE_VALUE, false, 0, 0, 0, 0, 0, {25, TRUE}, 0, 0, -1, -1};
static uint16_t shown[CONSOLE_ROWS][CONSOLE_COLUMNS];

// What the handler may read.
static volatile LONG restore_pending = 0;  // something drawn, not restored
static volatile LONG bottom_row = CONSOLE_ROWS;

static void shown_forget(void)
{
    for (int row = 0; row < CONSOLE_ROWS; row++)
        for (int column = 0; column < CONSOLE_COLUMNS; column++)
            shown[row][column] = CELL_UNKNOWN;
    mirror.cursor_column = mirror.cursor_row = 0;
    mirror.cursor_start = mirror.cursor_end = -1;
    mirror.geometry_known = false;
}

// Where the window stands now: the screen is drawn at its top-left.
static void geometry_query(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(mirror.out, &info)) {
        mirror.columns = CONSOLE_COLUMNS;
        mirror.rows = CONSOLE_ROWS;
        return;
    }
    mirror.left = info.srWindow.Left;
    mirror.top = info.srWindow.Top;
    mirror.columns = info.srWindow.Right - info.srWindow.Left + 1;
    mirror.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    mirror.geometry_known = true;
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

// Writes the changed cells of one row, from the first to the last, as one
// span.
static void row_flush(int row, int visible_columns)
{
    int first = 0, last = 0;
    for (int column = 1; column <= visible_columns; column++) {
        unsigned char byte = console_cell(column, row);
        uint16_t known = shown[row - 1][column - 1];
        bool changed = known == CELL_UNKNOWN ? console_cell_written(column, row) : known != byte;
        if (changed) {
            if (!first)
                first = column;
            last = column;
        }
    }
    if (!first)
        return;
    CHAR_INFO cells[CONSOLE_COLUMNS];
    for (int column = first; column <= last; column++) {
        unsigned char byte = console_cell(column, row);
        cells[column - first].Char.UnicodeChar = glyph_wide(byte);
        cells[column - first].Attributes = mirror.attribute;
        shown[row - 1][column - 1] = byte;
    }
    COORD size = {(SHORT)(last - first + 1), 1}, origin = {0, 0};
    SMALL_RECT area = {(SHORT)(mirror.left + first - 1), (SHORT)(mirror.top + row - 1),
                       (SHORT)(mirror.left + last - 1), (SHORT)(mirror.top + row - 1)};
    WriteConsoleOutputW(mirror.out, cells, size, origin, &area);
    restore_pending = 1;
}

void terminal_flush(void)
{
    if (mirror.out == INVALID_HANDLE_VALUE) {
        console_forget_writes();
        return;
    }
    interrupt_hold();
    if (!mirror.geometry_known)
        geometry_query();
    int visible_columns = mirror.columns < CONSOLE_COLUMNS ? mirror.columns : CONSOLE_COLUMNS;
    int visible_rows = mirror.rows < CONSOLE_ROWS ? mirror.rows : CONSOLE_ROWS;
    bottom_row = visible_rows;
    int start, end;
    cursor_get_shape(&start, &end);
    bool visible = (start & CURSOR_HIDDEN_BITS) == 0;
    // Hidden before drawing, shown after, so the cursor never flickers about.
    CONSOLE_CURSOR_INFO cursor = {cursor_percent(start, end), visible};
    bool shape_changed = start != mirror.cursor_start || end != mirror.cursor_end;
    if (shape_changed && !visible)
        SetConsoleCursorInfo(mirror.out, &cursor);
    for (int row = 1; row <= visible_rows; row++)
        row_flush(row, visible_columns);
    console_forget_writes();
    int column, row;
    console_cursor(&column, &row);
    if (column > mirror.columns)
        column = mirror.columns;
    if (row > mirror.rows)
        row = mirror.rows;
    if (column != mirror.cursor_column || row != mirror.cursor_row) {
        COORD place = {(SHORT)(mirror.left + column - 1), (SHORT)(mirror.top + row - 1)};
        SetConsoleCursorPosition(mirror.out, place);
        mirror.cursor_column = column;
        mirror.cursor_row = row;
    }
    if (shape_changed && visible)
        SetConsoleCursorInfo(mirror.out, &cursor);
    if (shape_changed)
        restore_pending = 1;
    mirror.cursor_start = start;
    mirror.cursor_end = end;
    interrupt_allow();
}

void terminal_restore(void)
{
    if (!restore_pending || mirror.out == INVALID_HANDLE_VALUE)
        return;
    restore_pending = 0;
    // The colours were only ever given to cells: the console's own stay.
    SetConsoleCursorInfo(mirror.out, &mirror.saved);
}

// Writes every cell that the console is known to show once more, in other
// colours first: a terminal that a console stands on (wine's) echoes the
// keyboard's ^C where its own cursor was left, over whatever the screen
// showed there, which the console does not know of and so would not mend
// from the same cells alone.
static void shown_repaint(void)
{
    int visible_columns = mirror.columns < CONSOLE_COLUMNS ? mirror.columns : CONSOLE_COLUMNS;
    for (int row = 1; row <= bottom_row; row++) {
        CHAR_INFO cells[CONSOLE_COLUMNS];
        int count = 0;
        while (count < visible_columns && shown[row - 1][count] != CELL_UNKNOWN) {
            cells[count].Char.UnicodeChar = glyph_wide((unsigned char)shown[row - 1][count]);
            count++;
        }
        if (count == 0)
            continue;
        COORD size = {(SHORT)count, 1}, origin = {0, 0};
        SMALL_RECT area = {mirror.left, (SHORT)(mirror.top + row - 1), (SHORT)(mirror.left + count - 1),
                           (SHORT)(mirror.top + row - 1)};
        WORD attributes[2] = {(WORD)(mirror.attribute ^ 0x07), mirror.attribute};
        for (WORD attribute : attributes) {
            for (int column = 0; column < count; column++)
                cells[column].Attributes = attribute;
            SMALL_RECT written = area;
            WriteConsoleOutputW(mirror.out, cells, size, origin, &written);
        }
    }
}

void terminal_give_back(void)
{
    if (!restore_pending || mirror.out == INVALID_HANDLE_VALUE)
        return;
    shown_repaint();
    COORD place = {mirror.left, (SHORT)(mirror.top + bottom_row - 1)};
    SetConsoleCursorPosition(mirror.out, place);
    DWORD written;
    WriteConsoleW(mirror.out, L"\r\n", 2, &written, 0);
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
    mirror.out = out;
    // The colours in which the console shows text here and now.
    WORD attribute = info.wAttributes;
    DWORD read = 0;
    if (!ReadConsoleOutputAttribute(out, &attribute, 1, info.dwCursorPosition, &read) || read != 1)
        attribute = info.wAttributes;
    mirror.attribute = attribute;
    if (!GetConsoleCursorInfo(out, &mirror.saved))
        mirror.saved = CONSOLE_CURSOR_INFO{25, TRUE};
    shown_forget();
    console_forget_writes();
    restore_pending = 0;
    interrupt_catch();
    return 0;
}

void terminal_close(void)
{
    terminal_restore();
    interrupt_release();
    if (mirror.out != INVALID_HANDLE_VALUE)
        CloseHandle(mirror.out);
    mirror.out = INVALID_HANDLE_VALUE;
}

int terminal_room(void)
{
    if (mirror.out == INVALID_HANDLE_VALUE || !mirror.geometry_known)
        return -1;
    int column, row;
    console_cursor(&column, &row);
    if (row > mirror.rows || column > mirror.columns)
        return 0;
    return mirror.columns - column + 1;
}

void terminal_write_stdout(const char *text, int length)
{
    // The console shows the screen up to here, with its cursor at ours.
    terminal_flush();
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
