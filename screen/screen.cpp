// The installation screen: the start screen, the status line, the progress
// bar, the command output area, the completion screen and the cursor.
#include "installer/install_state.h"

#include "platform/platform.h"
#include "platform/terminal.h"

#include <stdio.h>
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

static const char BANNER_PRODUCT[] = "VemoBBS-DOS v";
static const char BANNER_VERSION[] = "2.34";
static const char BANNER_TAGLINE[] = "The bulletin board for modem callers.";
static const char BANNER_NOTICE[] = "Built by the VemoBBS team. Share it freely; it comes as it is.";
static const char COMPLETION_MESSAGE[] = "Installation complete. Type VEMO <" RULE "\xD9 to start.";

static int saved_start = 6;
static int saved_end = 7;

// The installer file's length, taken at the first redraw after the start
// screen: it does not change during a run, and a redraw comes with every
// chunk copied.
static int length_handle = -1;
static int64_t length_known;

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
        console_print("%s", row);
        count -= part;
    }
}

void hide_cursor(void)
{
    int start, end;
    cursor_get_shape(&start, &end);
    if (shape_hidden(start))
        return;
    saved_start = start;
    saved_end = end;
    cursor_set_shape(HIDDEN_START, HIDDEN_END);
    terminal_flush();
}

void restore_cursor(void)
{
    int start, end;
    cursor_get_shape(&start, &end);
    // A command may have made the cursor visible; that shape stays.
    if (shape_hidden(start))
        cursor_set_shape(saved_start, saved_end);
    terminal_flush();
}

void draw_start_screen(void)
{
    length_handle = -1;
    console_clear();
    console_print("          %s%s - %s\r\n", BANNER_PRODUCT, BANNER_VERSION, BANNER_TAGLINE);
    console_print("        %s\r\n", BANNER_NOTICE);
    console_repeat(RULE, CONSOLE_COLUMNS);
    console_goto(1, 24);
    console_repeat(RULE, CONSOLE_COLUMNS);
    console_goto(30, 9);
    console_print("%s", "SOFTWARE INSTALLATION");
    console_goto(1, 12);
    console_print("%s", "\xDA");
    console_repeat(RULE, 78);
    console_print("%s", "\xBF");
    // Plain text, so its '%' characters start no conversion; 34 and 33
    // spaces put "50%" in columns 39-41 and "100%" in columns 75-78.
    console_print("%s", "\xB3 0%" "                                  " "50%"
                         "                                 " "100% \xB3");
    for (int i = 0; i < 2; i++) {
        console_print("%s", "\xB3");
        console_repeat(" ", 78);
        console_print("%s", "\xB3");
    }
    console_print("%s", "\xC0");
    console_repeat(RULE, 78);
    console_print("%s", "\xD9");
    console_goto(BAR_COLUMN, BAR_ROW);
    console_repeat(SHADE, 76);
    terminal_flush();
}

void show_status(const char *format, const char *name)
{
    char text[CONSOLE_COLUMNS * 2];
    snprintf(text, sizeof text, format, name);
    console_goto(1, 25);
    console_print("%-78.78s", text);
    terminal_flush();
}

void redraw_progress(int installer_file)
{
    int64_t position = file_position(installer_file);
    if (length_handle != installer_file) {
        length_known = file_length(installer_file);
        length_handle = installer_file;
    }
    int64_t length = length_known;
    if (position <= 0 || length <= 0)
        return;
    int64_t cells = position * BAR_FACTOR / length;
    if (cells > BAR_CELLS_MAX)
        cells = BAR_CELLS_MAX;
    if (cells == 0)
        return;
    console_goto(BAR_COLUMN, BAR_ROW);
    console_repeat(BLOCK, (int)cells);
    terminal_flush();
}

void begin_command_output(void)
{
    console_goto(1, 16);
    terminal_flush();
}

void end_command_output(void)
{
    console_goto(1, 17);
    for (int i = 0; i < 7; i++)
        console_repeat(" ", CONSOLE_COLUMNS);
    terminal_flush();
}

void show_completion(int64_t failure_count)
{
    console_clear();
    console_goto(1, 12);
    if (failure_count == 0)
        stdout_print("%s", COMPLETION_MESSAGE);
    else
        stdout_print("Installation incomplete: %lld item(s) failed. The installer was kept.",
                     (long long)failure_count);
    console_goto(1, 24);
    terminal_flush();
}
