// The terminal mirror: shows the in-memory 80x25 screen on a real terminal
// (the top-left 80x25 cells of a larger one, what fits of a smaller one),
// writing only the cells that changed, and gives the terminal back on a
// normal end and on SIGINT, SIGTERM, SIGHUP and SIGQUIT.
#ifndef VEMO_TERMINAL_H
#define VEMO_TERMINAL_H

// Mirrors to the controlling terminal, in UTF-8 or ASCII look-alikes by the
// locale's character set. Returns 0, or -1 when there is no controlling
// terminal or no memory for the mirror: then the screen is kept in memory
// only.
int terminal_open(void);
// Mirrors to a descriptor that the mirror does not close; its size is asked
// of the terminal, 80x25 when it is none. Catches the signals above. Short
// of memory for its buffer, the screen is kept in memory only.
void terminal_attach(int fd, bool utf8);
// Writes what changed on the screen since the last flush, the cursor's
// place and its visibility, with one write().
void terminal_flush(void);
// Something else wrote to the terminal: from now on every cell the screen
// writes reaches it, also one that seems unchanged.
void terminal_invalidate(void);
// Resets the colours and shows the cursor, once, if anything was drawn.
// Async-signal-safe.
void terminal_restore(void);
// terminal_restore, with the cursor first put on a fresh line below the
// display. Async-signal-safe: the interrupt handler calls it.
void terminal_give_back(void);
// Restores the terminal, puts the signal handlers back and lets go of the
// descriptor. Safe to call twice or when nothing was opened.
void terminal_close(void);
// Writes code page 437 text to standard output as the terminal shows it:
// the mirror brought up to date first, control bytes kept, and the rest as
// the glyphs (UTF-8 or ASCII look-alikes by the locale's character set).
// On a terminal too small to show it whole at the screen's cursor, it is
// written on a fresh line below the display instead, with a line end, and
// the terminal's cursor stays behind it from then on.
void terminal_write_stdout(const char *text, int length);
// The controlling terminal that terminal_open opened, or -1.
int terminal_descriptor(void);
// How many cells of the terminal lie from the screen's cursor to the right
// edge, as the mirror clips the screen: 0 when the cursor's row is below the
// terminal's last, -1 when nothing is mirrored.
int terminal_room(void);

#endif
