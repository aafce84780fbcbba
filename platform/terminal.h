// The terminal mirror: shows the in-memory 80x25 screen on a real terminal
// (the top-left 80x25 cells of a larger one, what fits of a smaller one),
// sending only the cells that changed, and gives the terminal back on a
// normal end and on SIGINT, SIGTERM, SIGHUP and SIGQUIT. The screen's state
// is one record: the cells wanted (the console), the cells the terminal
// shows, the cursor and the terminal's mode. The in-memory console and the
// one cell-diff loop are shared (platform/console.cpp); each platform's
// terminal brings the framing of a present and emits a span of cells.
#ifndef VEMO_TERMINAL_H
#define VEMO_TERMINAL_H

#include "platform/platform.h"

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

enum { CELL_UNKNOWN = 0x100 };  // in ScreenState::shown: the terminal may show anything in this cell

// What the terminal is in, as far as the screen knows. A field that one
// platform's terminal alone uses says which.
struct TerminalMode {
    intptr_t handle;              // the descriptor; on Windows the console's handle
    bool owns_handle;             // terminal_open opened it, terminal_close closes it
    bool utf8;                    // POSIX: glyphs as UTF-8, else ASCII look-alikes
    int span_gap;                 // unchanged cells that a span takes along between changed ones
    int left, top;                // the display's top-left cell (Windows: the window's place in the buffer)
    int columns, rows;            // the terminal's size at the last present; 0 until asked
    bool size_known;              // Windows: the window was asked since the console was last trusted
    int cursor_column;            // where the terminal's cursor is; 0 when unknown
    int cursor_row;
    int shape_start, shape_end;   // the cursor shape the terminal was given; -1 when unknown
    bool colours_known;           // POSIX: the default colours were set since the terminal was last trusted
    int attribute;                // Windows: the colours of every cell drawn
    int saved_size;               // Windows: the cursor as it was at the start, its size in percent
    bool saved_visible;           // and its visibility
    bool text_below;              // POSIX: text was said below the display: the cursor stays behind it
    char *output;                 // POSIX: the update gathered for a present's one write()
    size_t output_length;
    // What the handlers read (a signal's, or on Windows the console's on a
    // thread of its own): plain words written outside them.
    volatile sig_atomic_t attached;         // 0: the screen is kept in memory only
    volatile sig_atomic_t restore_pending;  // something drawn, not given back
    volatile sig_atomic_t bottom_row;       // the display's last row shown
    volatile sig_atomic_t size_stale;       // POSIX: SIGWINCH came: the size is asked again
};

// The screen: all zero at start, so that it takes no room in the stub's
// file; the console sets it up at its first use.
struct ScreenState {
    bool ready;                                         // set up: cells blank, cursor home, default shape
    unsigned char cells[CONSOLE_ROWS][CONSOLE_COLUMNS];  // the cells wanted: what the console holds
    // Written, cleared or scrolled since the last present, so that a write of
    // the value a cell already holds still reaches a terminal that the screen
    // no longer trusts.
    bool written[CONSOLE_ROWS][CONSOLE_COLUMNS];
    bool row_written[CONSOLE_ROWS];                     // any cell of the row was: present looks at no other
    uint16_t shown[CONSOLE_ROWS][CONSOLE_COLUMNS];      // what the terminal shows: a byte, or CELL_UNKNOWN
    int cursor_column, cursor_row;                      // the console's cursor, from (1, 1)
    int shape_start, shape_end;                         // the cursor shape wanted
    int saved_start, saved_end;                         // the shape that hide_cursor found, to give back
    TerminalMode terminal;
};

extern ScreenState screen_state;

// Whether the status line goes undrawn while no terminal shows the screen:
// on POSIX, where the terminal is attached at the start of a run or never,
// so that nothing shows or reads that line later. A run of many files
// draws one for each of them.
#if defined(VEMO_DOS) || defined(_WIN32)
enum { PLATFORM_STATUS_UNSHOWN_UNDRAWN = 0 };
#else
enum { PLATFORM_STATUS_UNSHOWN_UNDRAWN = 1 };
#endif

// Mirrors to the controlling terminal, in UTF-8 or ASCII look-alikes by the
// locale's character set. Returns 0, or -1 when there is no controlling
// terminal or no memory for the mirror: then the screen is kept in memory
// only.
int terminal_open(void);
// Mirrors to a descriptor that the mirror does not close; its size is asked
// of the terminal, 80x25 when it is none. Catches the signals above. Short
// of memory for its buffer, the screen is kept in memory only.
void terminal_attach(int fd, bool utf8);
// Sends what changed on the screen since the last present, the cursor's
// place and its visibility (with one write() on POSIX).
void terminal_present(void);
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

// Each platform's terminal: shows count cells of the row from the column on,
// the cells wanted there, and leaves the terminal's cursor where it leaves it.
void terminal_emit_span(int column, int row, const unsigned char *cells, int count);

// The one cell-diff loop (the console's): hands terminal_emit_span each span
// of the top-left columns x rows cells that differs from what the terminal
// shows (a cell it may show anything in counts once written), joining spans
// that span_gap or fewer unchanged cells part; then counts them as shown and
// forgets the writes.
void console_present_cells(int columns, int rows);
// Forgets that the terminal shows anything: every cell unknown.
void console_forget_shown(void);
// Counts every cell as written, so that the next present sends them all.
void console_mark_written(void);
// Forgets which cells were written, as a present does.
void console_forget_writes(void);

#endif
