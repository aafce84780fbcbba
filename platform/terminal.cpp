// The terminal mirror on POSIX: escape sequences for the cells that the
// console's diff finds changed, the cursor and the colours, gathered into
// one write() for each present.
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

// A cell costs at most a cursor move, autowrap off and on, and a glyph.
enum { OUTPUT_SIZE = CONSOLE_ROWS * CONSOLE_COLUMNS * 24 + 64 };

// The mirror's state is the screen's (screen_state.terminal); what is kept
// here is the signal's own, as the interrupt handlers keep theirs.
static struct sigaction saved_winch;
static bool winch_caught = false;

// Set by SIGWINCH: the terminal's size is asked again only then, not at
// every present (a present comes with every chunk copied).
static void size_mark_stale(int signal_number)
{
    (void)signal_number;
    screen_state.terminal.size_stale = 1;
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
    TerminalMode *mode = &screen_state.terminal;
    if (length > OUTPUT_SIZE - mode->output_length)
        return;
    memcpy(mode->output + mode->output_length, bytes, length);
    mode->output_length += length;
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
    TerminalMode *mode = &screen_state.terminal;
    if (mode->cursor_column == column && mode->cursor_row == row)
        return;
    char text[32];
    output_add(text, (size_t)position_format(column, row, text));
    mode->cursor_column = column;
    mode->cursor_row = row;
}

static void glyph_add(unsigned char byte)
{
    if (screen_state.terminal.utf8) {
        output_text(cp437_glyph(byte));
    } else {
        char lookalike = cp437_lookalike(byte);
        output_add(&lookalike, 1);
    }
}

void terminal_emit_span(int column, int row, const unsigned char *cells, int count)
{
    TerminalMode *mode = &screen_state.terminal;
    cursor_move(column, row);
    for (int i = 0; i < count; i++, column++) {
        bool last_cell = column == mode->columns && row == mode->rows;
        // Autowrap off, so the terminal's bottom-right cell never scrolls it.
        if (last_cell)
            output_text("\x1b[?7l");
        glyph_add(cells[i]);
        if (last_cell)
            output_text("\x1b[?7h");
        // At the terminal's right edge the cursor waits to wrap: its place
        // is not worth trusting.
        if (column < mode->columns)
            mode->cursor_column = column + 1;
        else
            mode->cursor_column = mode->cursor_row = 0;
    }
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
    TerminalMode *mode = &screen_state.terminal;
    if (mode->output_length == 0)
        return;
    interrupt_hold();
    fd_write_all((int)mode->handle, mode->output, mode->output_length);
    mode->restore_pending = 1;
    interrupt_allow();
    mode->output_length = 0;
}

static void shown_forget(void)
{
    TerminalMode *mode = &screen_state.terminal;
    console_forget_shown();
    mode->cursor_column = mode->cursor_row = 0;
    mode->shape_start = mode->shape_end = -1;
    mode->colours_known = false;
}

void terminal_invalidate(void)
{
    shown_forget();
}

void terminal_present(void)
{
    TerminalMode *mode = &screen_state.terminal;
    if (!mode->attached) {
        console_forget_writes();
        return;
    }
    int columns = mode->columns, rows = mode->rows;
    if (mode->size_stale || columns == 0) {
        // Cleared first, so that a change while asking is asked again.
        mode->size_stale = 0;
        size_query((int)mode->handle, &columns, &rows);
    }
    // A new size leaves the terminal's cells anywhere: draw them all again.
    if (mode->columns != 0 && (columns != mode->columns || rows != mode->rows)) {
        shown_forget();
        console_mark_written();
    }
    mode->columns = columns;
    mode->rows = rows;
    int visible_columns = columns < CONSOLE_COLUMNS ? columns : CONSOLE_COLUMNS;
    int visible_rows = rows < CONSOLE_ROWS ? rows : CONSOLE_ROWS;
    mode->bottom_row = visible_rows;

    int start, end;
    cursor_get_shape(&start, &end);
    bool visible = (start & CURSOR_HIDDEN_BITS) == 0;
    // What the terminal was last told: unknown, or the shape it was given.
    bool known = mode->shape_start >= 0;
    bool shown_visible = known && (mode->shape_start & CURSOR_HIDDEN_BITS) == 0;
    // Hidden before drawing, shown after, so the cursor never flickers about.
    if (!visible && (!known || shown_visible))
        output_text("\x1b[?25l");
    if (!mode->colours_known) {
        output_text("\x1b[0m");
        mode->colours_known = true;
    }
    console_present_cells(visible_columns, visible_rows);

    int column, row;
    console_cursor(&column, &row);
    if (!mode->text_below)
        cursor_move(column < columns ? column : columns, row < rows ? row : rows);
    if (visible && (!known || !shown_visible))
        output_text("\x1b[?25h");
    mode->shape_start = start;
    mode->shape_end = end;
    output_flush();
}

void terminal_restore(void)
{
    TerminalMode *mode = &screen_state.terminal;
    if (!mode->restore_pending || !mode->attached)
        return;
    mode->restore_pending = 0;
    fd_write_all((int)mode->handle, RESTORE_SEQUENCE, sizeof RESTORE_SEQUENCE - 1);
}

void terminal_give_back(void)
{
    TerminalMode *mode = &screen_state.terminal;
    if (!mode->restore_pending || !mode->attached)
        return;
    char text[32];
    int length = position_format(1, mode->bottom_row, text);
    text[length++] = '\r';
    text[length++] = '\n';
    fd_write_all((int)mode->handle, text, (size_t)length);
    terminal_restore();
}

void terminal_attach(int fd, bool utf8)
{
    terminal_close();
    TerminalMode *mode = &screen_state.terminal;
    // Had now, not in the stub's image, which the system must find room for
    // before main. Short of memory the screen stays in memory only: the run
    // itself is refused a moment later, for want of more.
    if (!mode->output)
        mode->output = (char *)memory_allocate(OUTPUT_SIZE);
    if (!mode->output)
        return;
    mode->handle = fd;
    mode->owns_handle = false;
    mode->utf8 = utf8;
    // A gap costs a cursor move and its cells nothing: only changed cells go.
    mode->span_gap = 0;
    mode->columns = mode->rows = 0;
    mode->text_below = false;
    shown_forget();
    console_forget_writes();
    mode->output_length = 0;
    mode->restore_pending = 0;
    mode->size_stale = 1;
    mode->attached = 1;
    winch_catch();
    interrupt_catch();
}

int terminal_room(void)
{
    const TerminalMode *mode = &screen_state.terminal;
    if (!mode->attached || mode->columns == 0)
        return -1;
    int column, row;
    console_cursor(&column, &row);
    if (row > mode->rows || column > mode->columns)
        return 0;
    return mode->columns - column + 1;
}

void terminal_write_stdout(const char *text, int length)
{
    // The terminal shows the screen up to here, with its cursor at ours.
    terminal_present();
    bool on_terminal = isatty(STDOUT_FILENO);
    int room = on_terminal ? terminal_room() : -1;
    if (room >= 0 && length > room) {
        // Where the screen puts it, the text would be cut at the edge or
        // fall below the terminal's last row: it is said whole instead, on
        // a fresh line below the display, and the line ended, so that the
        // shell's prompt comes after it. The display scrolls; nothing more
        // is drawn on it.
        cursor_move(1, screen_state.terminal.bottom_row);
        output_text("\r\n");
        output_flush();
        cp437_print(text, length);
        cp437_print("\r\n", 2);
        screen_state.terminal.text_below = true;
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
    const TerminalMode *mode = &screen_state.terminal;
    return mode->attached && mode->owns_handle ? (int)mode->handle : -1;
}

int terminal_open(void)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    terminal_attach(fd, cp437_utf8());
    TerminalMode *mode = &screen_state.terminal;
    if (!mode->attached || mode->handle != fd) {
        close(fd);
        return -1;
    }
    mode->owns_handle = true;
    return 0;
}

void terminal_close(void)
{
    TerminalMode *mode = &screen_state.terminal;
    terminal_restore();
    interrupt_release();
    winch_release();
    mode->attached = 0;
    if (mode->handle >= 0 && mode->owns_handle)
        close((int)mode->handle);
    mode->handle = -1;
    mode->owns_handle = false;
}
