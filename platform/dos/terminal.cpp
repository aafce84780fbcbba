// The screen on DOS: the in-memory 80x25 cells that the shared diff finds
// changed go straight into video memory (colour text at B800h, the
// monochrome adapter's at B000h), in the attribute of the cell under the
// cursor at the start with blink cleared; the cursor and its shape go
// through the video BIOS.
#include "platform/terminal.h"

#include "platform/dos/dos.h"
#include "platform/platform.h"

static void video_call(uint16_t ax, uint16_t cx, uint16_t dx, DosRegisters *out)
{
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = ax;
    registers.cx = cx;
    registers.dx = dx;
    intcall(0x10, &registers, out);
}

// Takes the BIOS's cursor, its place and shape on page 0, as the screen's
// and as what the display shows.
static void cursor_take(void)
{
    TerminalMode *mode = &screen_state.terminal;
    DosRegisters out;
    video_call(0x0300, 0, 0, &out);
    mode->cursor_column = (out.dx & 0xFF) + 1;
    mode->cursor_row = (out.dx >> 8) + 1;
    mode->shape_start = out.cx >> 8;
    mode->shape_end = out.cx & 0xFF;
    console_goto(mode->cursor_column, mode->cursor_row);
    cursor_set_shape(mode->shape_start, mode->shape_end);
}

int terminal_open(void)
{
    TerminalMode *mode = &screen_state.terminal;
    DosRegisters out;
    video_call(0x0F00, 0, 0, &out);
    mode->handle = (out.ax & 0xFF) == 7 ? 0xB000 : 0xB800;
    mode->columns = out.ax >> 8;
    if (mode->columns < CONSOLE_COLUMNS)
        mode->columns = CONSOLE_COLUMNS;
    mode->rows = CONSOLE_ROWS;
    // A cell costs one store: a row goes as one span.
    mode->span_gap = CONSOLE_COLUMNS;
    video_call(0x0800, 0, 0, &out);
    mode->attribute = (out.ax >> 8) & 0x7F;
    cursor_take();
    console_forget_shown();
    console_forget_writes();
    mode->bottom_row = CONSOLE_ROWS;
    mode->attached = 1;
    interrupt_catch();
    return 0;
}

void terminal_attach(int, bool)
{
}

void terminal_emit_span(int column, int row, const unsigned char *cells, int count)
{
    const TerminalMode *mode = &screen_state.terminal;
    uint16_t at = (uint16_t)(((row - 1) * mode->columns + column - 1) * 2);
    for (int i = 0; i < count; i++, at += 2)
        far_write16((uint16_t)mode->handle, at, (uint16_t)(mode->attribute << 8 | cells[i]));
}

void terminal_present(void)
{
    TerminalMode *mode = &screen_state.terminal;
    if (!mode->attached) {
        console_forget_writes();
        return;
    }
    console_present_cells(CONSOLE_COLUMNS, CONSOLE_ROWS);
    DosRegisters out;
    int column, row, start, end;
    console_cursor(&column, &row);
    if (column != mode->cursor_column || row != mode->cursor_row) {
        video_call(0x0200, 0, (uint16_t)((row - 1) << 8 | (column - 1)), &out);
        mode->cursor_column = column;
        mode->cursor_row = row;
    }
    cursor_get_shape(&start, &end);
    if (start != mode->shape_start || end != mode->shape_end) {
        video_call(0x0100, (uint16_t)(start << 8 | end), 0, &out);
        mode->shape_start = start;
        mode->shape_end = end;
    }
}

void terminal_invalidate(void)
{
    // A command may have written anywhere, moved the cursor and set its
    // shape: the screen's cursor follows the BIOS's until the run moves it
    // again, and the cells it wrote stay until the run writes over them.
    if (!screen_state.terminal.attached)
        return;
    cursor_take();
    console_forget_shown();
}

void terminal_restore(void)
{
    terminal_present();
}

void terminal_give_back(void)
{
    // A run that ends early leaves its screen for DOS to go on below: the
    // cursor at the start of the bottom row, in the shape that the run
    // found (bit 5 of the start hides it).
    if (!screen_state.terminal.attached)
        return;
    int start, end;
    cursor_get_shape(&start, &end);
    if (start & 0x20)
        cursor_set_shape(screen_state.saved_start, screen_state.saved_end);
    console_goto(1, CONSOLE_ROWS);
    terminal_present();
}

void terminal_close(void)
{
    terminal_present();
    screen_state.terminal.attached = 0;
}

int terminal_descriptor(void)
{
    return -1;
}

int terminal_room(void)
{
    int column, row;
    console_cursor(&column, &row);
    return screen_state.terminal.attached ? CONSOLE_COLUMNS - column + 1 : -1;
}

void terminal_write_stdout(const char *text, int length)
{
    // DOS writes on the console at the BIOS cursor, which the present puts
    // where the screen's is; the screen then takes the cursor where DOS
    // left it.
    terminal_present();
    stream_write(STREAM_OUTPUT, text, (size_t)length);
    if (screen_state.terminal.attached)
        cursor_take();
}
