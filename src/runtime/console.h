// What the program shows on the console apart from plain log lines: status
// lines ("prepare » done rows=1,234"), key=value rows, humanised row values,
// paths shortened to the console width, and the console colour switch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/stage_failure.h"

namespace korvane {

// On when standard output is a terminal and NO_COLOR is absent (any value,
// even empty, turns it off). Computed once on first use, then fixed.
bool console_colors_enabled();
// True when the stream `fd` is a terminal and NO_COLOR is absent (any value,
// also empty, turns colours off). Asks anew at every call.
bool colors_enabled_for(int fd);
// Forces the switch (tests and tools); nullopt returns to the computed value.
void override_console_colors(std::optional<bool> enabled);

// Writes `text` and a line feed to standard error as one whole line, under a
// process-wide lock so that lines of concurrent threads never interleave.
void write_error_line(std::string_view text);

// Terminal styles (SGR sequences): dim/bold end with a full reset, colour
// with the default-foreground reset.
std::string style_dim(std::string_view text);
std::string style_bold(std::string_view text);
std::string style_color(int sgr_color, std::string_view text);

// Humanises a row value: "*duration_ms" keys as durations ("1m 0s"), count
// keys with thousands separators ("1,234,567"); anything else unchanged.
std::string format_row_value(std::string_view key, std::string_view value);
bool is_count_key(std::string_view key);

// key=format_row_value(key, value), the key dimmed when colours are on.
std::string kv_row(std::string_view key, std::string_view value);
std::string kv_row_string(std::string_view key, std::string value);
template <class T>
std::string kv_row_display(std::string_view key, const T& value);
std::string kv_row_display(std::string_view key, std::string_view value);
std::string kv_row_display(std::string_view key, const char* value);
std::string kv_row_display(std::string_view key, const std::string& value);
// "resume=true" / "resume=false".
std::string resume_row(bool resume);
// key=display_path(path); the key is never styled.
std::string kv_row_path(std::string_view key, std::string_view path);
// kind, output and message rows of a failed stage.
std::vector<std::string> failure_rows(const StageFailure& failure, std::string_view output_dir);

// Visible columns of a text with its SGR sequences removed.
std::size_t visible_width(std::string_view text);

// The path relative to the current directory when that needs at most two
// ".." steps; otherwise the absolute text, or "..." + the part from "/YRD/".
std::string normalize_display_path(std::string_view path);
// Column budget for paths: min(max(width - 28, 36), 120) in a console window
// of `console_width` columns, 92 without a console window.
std::size_t display_path_budget(std::optional<std::size_t> console_width);
// Width of the console window (standard output, else standard error, else
// standard input), when there is one.
std::optional<std::size_t> console_window_width();
// Cuts a text wider than `budget` columns in the middle: head + "..." + tail.
std::string shorten_to_width(std::string_view text, std::size_t budget);
// normalize_display_path, then shortened to the console budget.
std::string display_path(std::string_view path);

// The console lines of one status line (empty when suppressed): an inline
// form "label » status a=1 b=2", or a tree with one "├─"/"└─" line per detail.
std::vector<std::string> render_status_line(std::string_view label, std::string_view status,
                                            const std::vector<std::string>& details);

// ---- implementation of the template ----
std::string kv_row_display_text(std::string_view key, std::string_view value);
template <class T>
std::string kv_row_display(std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return kv_row_display_text(key, value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    return kv_row_display_text(key, std::to_string(value));
  } else {
    return kv_row_display_text(key, std::string_view(value));
  }
}

}  // namespace korvane
