// The terminal mirror: a second 80x25 array holds what the terminal is
// believed to show; a flush compares it with the screen, emits only the
// cells that differ, and writes the whole update with one write().
#include "platform/terminal.h"

#include "platform/cp437.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum {
    CELL_UNKNOWN = 0x100,  // the terminal may show anything in this cell
    // A cell costs at most a cursor move, autowrap off and on, and a glyph.
    OUTPUT_SIZE = CONSOLE_ROWS * CONSOLE_COLUMNS * 24 + 64,
};

struct TerminalMirror {
    int fd;                 // -1: memory only
    bool owns_fd;
    bool utf8;              // glyphs as UTF-8, else ASCII look-alikes
    int columns, rows;      // the terminal's size at the last flush
    int cursor_column;      // where the terminal's cursor is; 0 when unknown
    int cursor_row;
    int cursor_visible;     // 1, 0, or -1 when unknown
    bool colours_known;     // the default colours were set since invalidation
    bool text_below;        // text was said below the display: the cursor stays behind it
};

static TerminalMirror mirror = {-1, false, false, 0, 0, 0, 0, -1, false, false};
// What the terminal shows: a byte, or CELL_UNKNOWN. Apart from the mirror, so
// that its 4 KiB are zeroed at start and take no room in the stub's file.
static uint16_t shown[CONSOLE_ROWS][CONSOLE_COLUMNS];

// What the signal handlers may read: plain words written outside them.
static volatile sig_atomic_t restore_fd = -1;
static volatile sig_atomic_t restore_pending = 0;  // something drawn, not restored
static volatile sig_atomic_t bottom_row = CONSOLE_ROWS;  // the display's last row shown

// Set by SIGWINCH: the terminal's size is asked again only then, not at
// every flush (a flush comes with every chunk copied).
static volatile sig_atomic_t size_stale = 1;
static struct sigaction saved_winch;
static bool winch_caught = false;

static void size_mark_stale(int signal_number)
{
    (void)signal_number;
    size_stale = 1;
}

static void winch_catch(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = size_mark_stale;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (!winch_caught)
        winch_caught = sigaction(SIGWINCH, &action, &saved_winch) == 0;
}

static void winch_release(void)
{
    if (winch_caught)
        sigaction(SIGWINCH, &saved_winch, 0);
    winch_caught = false;
}

// The update being gathered for the one write() of a flush: had when the
// mirror is attached, not in the stub's image, which the system must find
// room for before main.
static char *output;
static size_t output_length;

static const char RESTORE_SEQUENCE[] = "\x1b[0m\x1b[?25h";

// Writes all of it, retrying interrupted and short writes. Async-signal-safe.
static void fd_write_all(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t done = write(fd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        bytes += done;
        length -= (size_t)done;
    }
}

static void output_add(const char *bytes, size_t length)
{
    if (length > OUTPUT_SIZE - output_length)
        return;
    memcpy(output + output_length, bytes, length);
    output_length += length;
}

static void output_text(const char *text)
{
    output_add(text, strlen(text));
}

// The cursor position escape for a 1-based column and row. Returns its length.
static int position_format(int column, int row, char *text)
{
    int length = 0;
    text[length++] = '\x1b';
    text[length++] = '[';
    length += text_decimal(row, text + length);
    text[length++] = ';';
    length += text_decimal(column, text + length);
    text[length++] = 'H';
    return length;
}

static void cursor_move(int column, int row)
{
    if (mirror.cursor_column == column && mirror.cursor_row == row)
        return;
    char text[32];
    output_add(text, (size_t)position_format(column, row, text));
    mirror.cursor_column = column;
    mirror.cursor_row = row;
}

static void glyph_add(unsigned char byte)
{
    if (mirror.utf8) {
        output_text(cp437_glyph(byte));
    } else {
        char lookalike = cp437_lookalike(byte);
        output_add(&lookalike, 1);
    }
}

static void cell_emit(int column, int row, unsigned char byte)
{
    cursor_move(column, row);
    bool last_cell = column == mirror.columns && row == mirror.rows;
    // Autowrap off, so the terminal's bottom-right cell never scrolls it.
    if (last_cell)
        output_text("\x1b[?7l");
    glyph_add(byte);
    if (last_cell)
        output_text("\x1b[?7h");
    shown[row - 1][column - 1] = byte;
    // At the terminal's right edge the cursor waits to wrap: its place is
    // not worth trusting.
    if (column < mirror.columns)
        mirror.cursor_column = column + 1;
    else
        mirror.cursor_column = mirror.cursor_row = 0;
}

static void size_query(int fd, int *columns, int *rows)
{
    struct winsize size;
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        *columns = size.ws_col;
        *rows = size.ws_row;
    } else {
        *columns = CONSOLE_COLUMNS;
        *rows = CONSOLE_ROWS;
    }
}

// Writes the buffered update with the caught signals held off, so that a
// handler's restore never lands inside an escape sequence.
static void output_flush(void)
{
    if (output_length == 0)
        return;
    interrupt_hold();
    fd_write_all(mirror.fd, output, output_length);
    restore_pending = 1;
    interrupt_allow();
    output_length = 0;
}

static void shown_forget(void)
{
    for (int row = 0; row < CONSOLE_ROWS; row++)
        for (int column = 0; column < CONSOLE_COLUMNS; column++)
            shown[row][column] = CELL_UNKNOWN;
    mirror.cursor_column = mirror.cursor_row = 0;
    mirror.cursor_visible = -1;
    mirror.colours_known = false;
}

void terminal_invalidate(void)
{
    shown_forget();
}

void terminal_flush(void)
{
    if (mirror.fd < 0) {
        console_forget_writes();
        return;
    }
    int columns = mirror.columns, rows = mirror.rows;
    if (size_stale || columns == 0) {
        // Cleared first, so that a change while asking is asked again.
        size_stale = 0;
        size_query(mirror.fd, &columns, &rows);
    }
    // A new size leaves the terminal's cells anywhere: draw them all again.
    bool repaint = mirror.columns != 0 && (columns != mirror.columns || rows != mirror.rows);
    if (repaint)
        shown_forget();
    mirror.columns = columns;
    mirror.rows = rows;
    int visible_columns = columns < CONSOLE_COLUMNS ? columns : CONSOLE_COLUMNS;
    int visible_rows = rows < CONSOLE_ROWS ? rows : CONSOLE_ROWS;
    bottom_row = visible_rows;

    int start, end;
    cursor_get_shape(&start, &end);
    int visible = (start & CURSOR_HIDDEN_BITS) == 0;
    // Hidden before drawing, shown after, so the cursor never flickers about.
    if (!visible && mirror.cursor_visible != 0) {
        output_text("\x1b[?25l");
        mirror.cursor_visible = 0;
    }
    if (!mirror.colours_known) {
        output_text("\x1b[0m");
        mirror.colours_known = true;
    }
    for (int row = 1; row <= visible_rows; row++) {
        // A row with no cell written since the last flush shows what it
        // showed, unless the terminal must be drawn anew.
        if (!repaint && !console_row_written(row))
            continue;
        for (int column = 1; column <= visible_columns; column++) {
            unsigned char byte = console_cell(column, row);
            uint16_t known = shown[row - 1][column - 1];
            bool changed = known == CELL_UNKNOWN ? repaint || console_cell_written(column, row)
                                                 : known != byte;
            if (changed)
                cell_emit(column, row, byte);
        }
    }
    console_forget_writes();

    int column, row;
    console_cursor(&column, &row);
    if (!mirror.text_below)
        cursor_move(column < columns ? column : columns, row < rows ? row : rows);
    if (visible && mirror.cursor_visible != 1) {
        output_text("\x1b[?25h");
        mirror.cursor_visible = 1;
    }
    output_flush();
}

void terminal_restore(void)
{
    if (!restore_pending || restore_fd < 0)
        return;
    restore_pending = 0;
    fd_write_all(restore_fd, RESTORE_SEQUENCE, sizeof RESTORE_SEQUENCE - 1);
}

void terminal_give_back(void)
{
    if (!restore_pending || restore_fd < 0)
        return;
    char text[32];
    int length = position_format(1, bottom_row, text);
    text[length++] = '\r';
    text[length++] = '\n';
    fd_write_all(restore_fd, text, (size_t)length);
    terminal_restore();
}

void terminal_attach(int fd, bool utf8)
{
    terminal_close();
    // Short of memory the screen stays in memory only: the run itself is
    // refused a moment later, for want of more.
    if (!output)
        output = (char *)memory_allocate(OUTPUT_SIZE);
    if (!output)
        return;
    mirror.fd = fd;
    mirror.owns_fd = false;
    mirror.utf8 = utf8;
    mirror.columns = mirror.rows = 0;
    mirror.text_below = false;
    shown_forget();
    console_forget_writes();
    output_length = 0;
    restore_pending = 0;
    restore_fd = fd;
    size_stale = 1;
    winch_catch();
    interrupt_catch();
}

int terminal_room(void)
{
    if (mirror.fd < 0 || mirror.columns == 0)
        return -1;
    int column, row;
    console_cursor(&column, &row);
    if (row > mirror.rows || column > mirror.columns)
        return 0;
    return mirror.columns - column + 1;
}

void terminal_write_stdout(const char *text, int length)
{
    // The terminal shows the screen up to here, with its cursor at ours.
    terminal_flush();
    bool on_terminal = isatty(STDOUT_FILENO);
    int room = on_terminal ? terminal_room() : -1;
    if (room >= 0 && length > room) {
        // Where the screen puts it, the text would be cut at the edge or
        // fall below the terminal's last row: it is said whole instead, on
        // a fresh line below the display, and the line ended, so that the
        // shell's prompt comes after it. The display scrolls; nothing more
        // is drawn on it.
        cursor_move(1, bottom_row);
        output_text("\r\n");
        output_flush();
        cp437_print(text, length);
        cp437_print("\r\n", 2);
        mirror.text_below = true;
    } else {
        cp437_print(text, length);
    }
    // Text on the terminal that the mirror did not write: the cursor moved
    // and the cells are not what it believes.
    if (on_terminal)
        terminal_invalidate();
}

int terminal_descriptor(void)
{
    return mirror.owns_fd ? mirror.fd : -1;
}

int terminal_open(void)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    terminal_attach(fd, cp437_utf8());
    if (mirror.fd != fd) {
        close(fd);
        return -1;
    }
    mirror.owns_fd = true;
    return 0;
}

void terminal_close(void)
{
    terminal_restore();
    interrupt_release();
    winch_release();
    restore_fd = -1;
    if (mirror.fd >= 0 && mirror.owns_fd)
        close(mirror.fd);
    mirror.fd = -1;
    mirror.owns_fd = false;
}
