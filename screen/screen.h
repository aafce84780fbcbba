// The installation screen: the eight operations through which the install
// run reports to the user, drawn on the in-memory console and shown on the
// terminal, if any. It stands on the platform alone.
#ifndef VEMO_SCREEN_H
#define VEMO_SCREEN_H

#include "platform/platform.h"

#include <stdint.h>

// Hides the cursor for the run, keeping the shape it had to give back.
void hide_cursor(void);
// The banner, the frame and the empty bar, on a cleared screen.
void draw_start_screen(void);
// The status line on the bottom row: the format with "%s" for the name.
void show_status(const char *format, const char *name);
// The bar for a reading position in an installer file of the length.
void redraw_progress(FileOffset position, FileOffset length);
// The cursor to row 16, where a command writes.
void begin_command_output(void);
// Rows 17 to 23 blanked after a command.
void end_command_output(void);
// The completion screen; with failures it says the installation is
// incomplete and that the installer was kept.
void show_completion(FileOffset failure_count);
// Gives the cursor back the shape that hide_cursor found, unless a command
// showed it meanwhile.
void restore_cursor(void);

#endif
