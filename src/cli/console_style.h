// Colour decision for what the command line writes to standard error (the
// start-up banner). Rows of standard output follow the runtime's console
// colour switch (runtime/console.h) instead.
#pragma once

#include "runtime/console.h"

namespace korvane::cli {

// True when the stream `fd` is a terminal and NO_COLOR is absent (any value,
// also empty, turns colours off); the runtime's test, shared with its switch.
using korvane::colors_enabled_for;

}  // namespace korvane::cli
