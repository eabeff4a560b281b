// Terminal styling used by the command line itself (the start-up banner).
#pragma once

#include <string>
#include <string_view>

namespace korvane::cli {

// SGR sequences: ESC "[" n "m".
inline constexpr std::string_view kSgrReset = "\x1b[0m";
inline constexpr std::string_view kSgrBold = "\x1b[1m";
inline constexpr std::string_view kSgrDim = "\x1b[2m";
inline constexpr std::string_view kSgrCyan = "\x1b[36m";
inline constexpr std::string_view kSgrDefaultForeground = "\x1b[39m";

// Whether text written to the stream `fd` may carry colours: `fd` is a
// terminal and NO_COLOR is absent (any value, also empty, turns colours off).
// Computed from the current process state on every call.
bool colors_enabled_for(int fd);

// Colour switch of the console rows: standard output is a terminal and
// NO_COLOR is absent; computed once per process.
bool console_colors_enabled();

std::string dim(std::string_view text);

}  // namespace korvane::cli
