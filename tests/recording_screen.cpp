/*
 * Stands in for the real screen: each drawing function appends one event to a shared list, in call
 * order, and draws nothing. The two readers then filter that list by operation name. Nothing here
 * empties the list, so events of several runs in one process pile up until the caller clears it.
 */
#include "recording_screen.h"

#include "screen/screen.h"
#include "platform/platform.h"

#include <stdio.h>

std::vector<ScreenEvent> screen_events;
std::function<void(const std::string &)> status_hook;

static void record(const char *operation, const std::string &text = "", int64_t position = -1)
{
    screen_events.push_back(ScreenEvent{operation, text, position});
}

std::vector<std::string> recorded_statuses()
{
    std::vector<std::string> out;
    for (const ScreenEvent &event : screen_events)
        if (event.operation == "status")
            out.push_back(event.text);
    return out;
}

std::vector<int64_t> recorded_redraws()
{
    std::vector<int64_t> out;
    for (const ScreenEvent &event : screen_events)
        if (event.operation == "redraw")
            out.push_back(event.position);
    return out;
}

void hide_cursor(void) { record("hide"); }
void draw_start_screen(void) { record("start"); }

void show_status(const char *format, const char *name)
{
    char text[256];
    // Text beyond 255 bytes is cut here, in the event and for the hook alike.
    snprintf(text, sizeof text, format, name);
    record("status", text);
    // Runs after the recording, so a hook finds its own status as the last event.
    if (status_hook)
        status_hook(text);
}

void redraw_progress(int64_t position, int64_t) { record("redraw", "", position); }
void begin_command_output(void) { record("begin"); }
void end_command_output(void) { record("end"); }
void show_completion(int64_t failure_count) { record("completion", std::to_string(failure_count)); }
void restore_cursor(void) { record("restore"); }
