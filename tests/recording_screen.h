// A screen for in-process runs that records what the run asks it to draw.
#ifndef VEMO_RECORDING_SCREEN_H
#define VEMO_RECORDING_SCREEN_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct ScreenEvent {
    std::string operation;  // "status", "redraw", "begin", "end", "completion", ...
    std::string text;       // the status text
    int64_t position;       // the installer file's position at a redraw
};

extern std::vector<ScreenEvent> screen_events;
// Called with each status text as it is shown, when set: what another
// program does to the disk at that moment of a run.
extern std::function<void(const std::string &)> status_hook;

std::vector<std::string> recorded_statuses();
std::vector<int64_t> recorded_redraws();

#endif
