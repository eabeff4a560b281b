// Colour decision for what the command line writes to standard error (the
// start-up banner). Rows of standard output follow the runtime's console
// colour switch (runtime/console.h) instead.
#pragma once

namespace korvane::cli {

// True when the stream `fd` is a terminal and NO_COLOR is absent (any value,
// also empty, turns colours off).
bool colors_enabled_for(int fd);

}  // namespace korvane::cli
