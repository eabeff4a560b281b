// Structured logging: five levels, module targets with filter directives,
// one kind of span ("step", one per running step, shown as a progress line
// on a console), and name=value fields.
//
// Nothing is shown before init_logging() has run in the process. Lines look
// like "WARN message rows=5 path=\"a b\"" (no time stamp); status-line events
// from emit_ui_event() are rendered as "prepare » done rows=1,234".
//
// Filter directives, comma separated: a level word sets the default
// ("trace", "debug", "info", "warn", "error", "off", any case);
// "target=level" sets the level of every target starting with `target`;
// "target[step]=level" and "target[step{step=name}]=level" apply only inside
// a running step span (of that name). One invalid directive makes the whole
// filter "info"; an empty filter lets nothing through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane {

enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets of the shared services; other modules use their own names.
inline constexpr std::string_view kTraceTarget = "cohort_builder_common::trace";
inline constexpr std::string_view kLoggingTarget = "cohort_builder_common::logging";
inline constexpr std::string_view kDefaultTarget = "korvane";

// One field value. Texts are shown quoted (debug form) unless marked for
// display; numbers and booleans as they are.
class LogValue {
 public:
  enum class Kind : std::uint8_t { Text, Display, Debug, Signed, Unsigned, Float, Bool };

  LogValue(std::string text) : kind_(Kind::Text), text_(std::move(text)) {}
  LogValue(std::string_view text) : kind_(Kind::Text), text_(text) {}
  LogValue(const char* text) : kind_(Kind::Text), text_(text) {}
  LogValue(bool value) : kind_(Kind::Bool), text_(value ? "true" : "false") {}
  LogValue(double value);
  LogValue(float value) : LogValue(static_cast<double>(value)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogValue(T value)
      : kind_(std::is_signed_v<T> ? Kind::Signed : Kind::Unsigned), text_(std::to_string(value)) {}

  // A text written as it is, without quotes.
  static LogValue display(std::string text) { return LogValue(Kind::Display, std::move(text)); }
  // A value already in its debug form (written as it is).
  static LogValue debug(std::string text) { return LogValue(Kind::Debug, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  LogValue(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct LogField {
  std::string name;
  LogValue value;
};

// ---- filter ----
struct LogDirective {
  std::string target;                     // empty: every target
  std::optional<std::string> span;        // span name the event must run inside
  std::vector<std::pair<std::string, std::optional<std::string>>> span_fields;
  LogLevel level = LogLevel::Off;
};

class LogFilter {
 public:
  // Parses comma-separated directives; any invalid piece gives "info".
  static LogFilter parse(std::string_view text);
  // Whether an event of `level` and `target` passes, for an event emitted
  // inside the step span `step` (nullptr outside any step).
  bool enabled(LogLevel level, std::string_view target, const std::string* step = nullptr) const;
  LogLevel max_level() const;
  const std::vector<LogDirective>& directives() const { return directives_; }
  bool fell_back_to_info() const { return fallback_; }

 private:
  std::vector<LogDirective> directives_;
  bool fallback_ = false;
};

// [pipeline] settings read by init_logging.
struct LoggingSettings {
  std::optional<std::string> log_level;
  std::optional<bool> progress;
};

// Installs the process-wide logging once: level = explicit level, else the
// section's log_level, else "warn"; progress display unless progress=false.
// Later calls do nothing.
void init_logging(const std::optional<LoggingSettings>& pipeline, const std::optional<std::string>& level);
bool logging_initialized();

// Cheap test for a disabled event; build fields only when it passes.
bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               const std::vector<LogField>& fields = {});

// Logs only when enabled, so the fields are not built for a disabled event:
//   KORVANE_LOG(LogLevel::Debug, "korvane::lpr", "stitched", {{"episodes", n}});
#define KORVANE_LOG(level, target, ...)                                      \
  do {                                                                       \
    if (::korvane::log_enabled(level, target)) ::korvane::log_event(level, target, __VA_ARGS__); \
  } while (0)

inline void log_error(std::string_view message, const std::vector<LogField>& fields = {}) {
  log_event(LogLevel::Error, kDefaultTarget, message, fields);
}
inline void log_warn(std::string_view message, const std::vector<LogField>& fields = {}) {
  log_event(LogLevel::Warn, kDefaultTarget, message, fields);
}
inline void log_info(std::string_view message, const std::vector<LogField>& fields = {}) {
  log_event(LogLevel::Info, kDefaultTarget, message, fields);
}
inline void log_debug(std::string_view message, const std::vector<LogField>& fields = {}) {
  log_event(LogLevel::Debug, kDefaultTarget, message, fields);
}

// The status-line event of a stage: shown as render_status_line(stage,
// phase, details). Phases: "start", "plan", "done", "fail", "resume".
void emit_ui_event(std::string_view stage, std::string_view phase, const std::vector<std::string>& details);

// DEBUG event naming a file: source=<folder name> file=<short path>.
void log_path_event(std::string_view message, const std::filesystem::path& path);
// As above with the source named by the caller instead of the folder.
void log_path_event(std::string_view message, const std::filesystem::path& path,
                    const std::optional<std::string>& source);
// The file name alone, else the path relative to the current directory,
// cut to 72 characters in the middle.
std::string log_display_path(const std::filesystem::path& path);

// One running step: a progress line on the console while it is alive.
// Move-only; the line is removed when the handle is destroyed.
class StepSpan {
 public:
  StepSpan() = default;
  StepSpan(StepSpan&& other) noexcept;
  StepSpan& operator=(StepSpan&& other) noexcept;
  StepSpan(const StepSpan&) = delete;
  StepSpan& operator=(const StepSpan&) = delete;
  ~StepSpan();

  // Advances the step's position (files or rows handled).
  void inc(std::uint64_t delta = 1);
  void set_length(std::uint64_t total);
  std::uint64_t position() const;
  // False when the filter disabled the span (all calls do nothing).
  bool active() const { return state_ != nullptr; }
  const std::string& name() const;

  struct State;

 private:
  friend StepSpan step_span(std::string_view name, std::optional<std::uint64_t> total);
  std::shared_ptr<State> state_;
};

// Opens the span "step" (INFO, target kTraceTarget) with step=name; events
// of this thread carry it as their step until the handle is dropped.
StepSpan step_span(std::string_view name, std::optional<std::uint64_t> total = std::nullopt);

// ---- formatting pieces (exposed for tests) ----
// Debug form of a list of texts: ["a", "b \"q\""].
std::string debug_list(const std::vector<std::string>& items);
// Reads a debug list back; nothing when the text is not a valid list.
std::optional<std::vector<std::string>> parse_debug_list(std::string_view text);
// Debug form of one text: quoted, with escapes.
std::string debug_quote(std::string_view text);

// Captures formatted lines instead of writing them (tests). Installs its own
// filter for its lifetime, whether or not init_logging has run.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::string_view filter, bool field_colors = false);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  std::string text() const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
