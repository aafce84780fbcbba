// The installation screen: the start screen, the status line, the progress
// bar, the command output area, the completion screen and the cursor.
#include "screen/screen.h"

#include "platform/platform.h"
#include "platform/terminal.h"

#include <string.h>

enum {
    HIDDEN_START = 0x30,
    HIDDEN_END = 0,
    BAR_COLUMN = 3,
    BAR_ROW = 14,
    BAR_CELLS_MAX = 77,      // columns 3 to 79
    BAR_FACTOR = 77,
};

// Code page 437 bytes of the screen's drawing characters.
#define RULE "\xC4"
#define SHADE "\xB1"
#define BLOCK "\xDB"

#define BANNER_PRODUCT "VemoBBS-DOS v"
#define BANNER_VERSION VEMO_VERSION
#define BANNER_TAGLINE "The bulletin board for modem callers."
#define BANNER_NOTICE "Built by the VemoBBS team. Share it freely; it comes as it is."
static const char COMPLETION_MESSAGE[] = "Installation complete. Type VEMO <" RULE "\xD9 to start.";

static bool shape_hidden(int start)
{
    return (start & CURSOR_HIDDEN_BITS) != 0;
}

// Writes count copies of a one-byte text through the console writer.
static void console_repeat(const char *text, int count)
{
    char row[CONSOLE_COLUMNS + 1];
    while (count > 0) {
        int part = count > CONSOLE_COLUMNS ? CONSOLE_COLUMNS : count;
        memset(row, text[0], (size_t)part);
        row[part] = '\0';
        console_write(row);
        count -= part;
    }
}

// One row of the frame, from its three bytes: the left edge, the byte
// that fills the 78 cells between, and the right edge.
static void frame_row(const char *edges)
{
    char edge[2] = {edges[0], '\0'};
    console_write(edge);
    console_repeat(edges + 1, 78);
    edge[0] = edges[2];
    console_write(edge);
}

void hide_cursor(void)
{
    int start, end;
    cursor_get_shape(&start, &end);
    if (shape_hidden(start))
        return;
    screen_state.saved_start = start;
    screen_state.saved_end = end;
    cursor_set_shape(HIDDEN_START, HIDDEN_END);
    terminal_present();
}

void restore_cursor(void)
{
    int start, end;
    cursor_get_shape(&start, &end);
    // A command may have made the cursor visible; that shape stays.
    if (shape_hidden(start))
        cursor_set_shape(screen_state.saved_start, screen_state.saved_end);
    terminal_present();
}

void draw_start_screen(void)
{
    console_clear();
    // The banner's two lines in one text: one call, not eight.
    console_write("          " BANNER_PRODUCT BANNER_VERSION " - " BANNER_TAGLINE "\r\n"
                  "        " BANNER_NOTICE "\r\n");
    console_repeat(RULE, CONSOLE_COLUMNS);
    console_goto(1, 24);
    console_repeat(RULE, CONSOLE_COLUMNS);
    console_goto(30, 9);
    console_write("SOFTWARE INSTALLATION");
    console_goto(1, 12);
    frame_row("\xDA" RULE "\xBF");
    // 34 and 33 spaces put "50%" in columns 39-41 and "100%" in columns 75-78.
    console_write("\xB3 0%" "                                  " "50%"
                  "                                 " "100% \xB3");
    frame_row("\xB3 \xB3");
    frame_row("\xB3 \xB3");
    frame_row("\xC0" RULE "\xD9");
    console_goto(BAR_COLUMN, BAR_ROW);
    console_repeat(SHADE, 76);
    terminal_present();
}

enum { STATUS_CELLS = 78 };

// The status text: the format with "%s" standing for the name and "%%" for
// a '%', the only conversions that the run's status formats hold, cut or
// padded with blanks to the status line's 78 cells.
static void status_format(const char *format, const char *name, char *text)
{
    int length = 0;
    for (const char *at = format; *at && length < STATUS_CELLS; at++) {
        if (at[0] == '%' && at[1] == 's') {
            for (const char *from = name; *from && length < STATUS_CELLS; from++)
                text[length++] = *from;
            at++;
        } else {
            if (at[0] == '%' && at[1] == '%')
                at++;
            text[length++] = *at;
        }
    }
    memset(text + length, ' ', (size_t)(STATUS_CELLS - length));
    text[STATUS_CELLS] = '\0';
}

void show_status(const char *format, const char *name)
{
    if (PLATFORM_STATUS_UNSHOWN_UNDRAWN && !screen_state.terminal.attached)
        return;
    char text[STATUS_CELLS + 1];
    status_format(format, name, text);
    console_goto(1, 25);
    // Every byte a glyph: a name holding CR, LF or BS moves nothing.
    console_write_glyphs(text);
    terminal_present();
}

// Whether the bar shows that many cells already: it is drawn full from its
// start, and nothing else draws a full block on its row, so its last cell
// tells.
static bool bar_shows(FileOffset cells)
{
    return cells == 0 || console_cell(BAR_COLUMN + (int)cells - 1, BAR_ROW) == (unsigned char)BLOCK[0];
}

void redraw_progress(FileOffset position, FileOffset length)
{
    if (position <= 0 || length <= 0)
        return;
#if FILE_OFFSET_MAX > INT32_MAX
    FileOffset cells = position * BAR_FACTOR / length;
#else
    // The product would not fit 32-bit offsets: position is added
    // BAR_FACTOR times, a cell for each length that the sum passes.
    FileOffset cells = BAR_FACTOR, rest = 0;
    if (position < length) {
        cells = 0;
        for (int i = 0; i < BAR_FACTOR; i++) {
            if (rest >= length - position) {
                rest -= length - position;
                cells++;
            } else {
                rest += position;
            }
        }
    }
#endif
    if (cells > BAR_CELLS_MAX)
        cells = BAR_CELLS_MAX;
    // The bar only grows, so a redraw that would draw no more cells than it
    // shows draws and sends nothing.
    if (bar_shows(cells))
        return;
    console_goto(BAR_COLUMN, BAR_ROW);
    console_repeat(BLOCK, (int)cells);
    terminal_present();
}

void begin_command_output(void)
{
    console_goto(1, 16);
    terminal_present();
}

void end_command_output(void)
{
    console_goto(1, 17);
    for (int i = 0; i < 7; i++)
        console_repeat(" ", CONSOLE_COLUMNS);
    terminal_present();
}

void show_completion(FileOffset failure_count)
{
    console_clear();
    console_goto(1, 12);
    if (failure_count == 0) {
        stdout_write(COMPLETION_MESSAGE);
    } else {
        // One write: a text on standard output makes the mirror forget
        // what the terminal shows.
        char count[TEXT_DECIMAL_SIZE];
        text_decimal(failure_count, count);
        char text[CONSOLE_COLUMNS + 1];
        text_join(text, sizeof text, "Installation incomplete: ", count, " item(s) failed. The installer was kept.",
                  nullptr);
        stdout_write(text);
    }
    console_goto(1, 24);
    terminal_present();
}
