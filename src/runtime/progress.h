// The console progress display: one spinner line per running step on
// standard error (at most 7, then a "...and N more not shown above." footer),
// redrawn at most 20 times a second. Log lines written through it appear
// above the progress lines. When standard error is not a console nothing is
// drawn and lines are written as they come.
#pragma once

#include <string_view>

#include "runtime/logging.h"

namespace korvane::progress {

// Writes one formatted log text through the display (standard error).
void write(std::string_view text);
// Registers and removes a step line.
void attach(const std::shared_ptr<StepSpan::State>& span);
void detach(const StepSpan::State* span);
// The tick strings of the spinner (the last one is shown when finished).
std::u32string_view spinner_ticks();
// Renders the current lines (without cursor control), for tests.
std::vector<std::string> render_lines();
// Turns drawing on or off regardless of the terminal test (tests).
void force_drawing(bool on);

}  // namespace korvane::progress
