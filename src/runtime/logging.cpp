/*
 * Decides which log events and steps are let through, formats the events and sends them to a
 * capture, the progress display or standard output. One process-wide Subscriber holds the filter
 * and output choices; init_logging or ScopedLogCapture installs it, and before that nothing is
 * logged. An event passes a cheap level check, then the filter, which also looks at the innermost
 * step open on the calling thread, and then format_event and write_line. step_span opens such a
 * step and the StepSpan destructor closes it. Lists of details travel inside events as quoted
 * text, written by debug_list and read back by parse_debug_list.
 */
#include "runtime/logging.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "runtime/console.h"
#include "runtime/logging_internal.h"
#include "runtime/number_format.h"
#include "runtime/progress.h"
#include "runtime/text.h"
#include "runtime/settings.h"

namespace korvane {
namespace fs = std::filesystem;

// The number is turned into text here, so a log value carries its kind and finished text, and
// formatting an event later needs no number handling.
LogValue::LogValue(double value) : kind_(Kind::Float), text_(format_shortest_json(value)) {}

// ---------------------------------------------------------------- filter ---
namespace {

// Takes a level as a word in any ASCII case or as a digit from 0 to 5. An empty word is no level,
// so "app=" is not a readable directive.
std::optional<LogLevel> parse_level_word(std::string_view word) {
  const std::string w = ascii_lower(word);
  if (w == "off" || w == "0") return LogLevel::Off;
  if (w == "error" || w == "1") return LogLevel::Error;
  if (w == "warn" || w == "2") return LogLevel::Warn;
  if (w == "info" || w == "3") return LogLevel::Info;
  if (w == "debug" || w == "4") return LogLevel::Debug;
  if (w == "trace" || w == "5") return LogLevel::Trace;
  return std::nullopt;
}

// Refuses blanks, tabs and the characters that have a meaning in the directive syntax, so a
// misplaced bracket or "=" is not taken as part of a name.
bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

// Reads one directive: a level, "target=level", or a target with a span in brackets. For
// "app[step{step=load}]=debug" the target is "app", the span is "step", its field "step" must be
// "load", and the level is Debug. Gives nothing when any part is malformed.
std::optional<LogDirective> parse_directive(std::string_view piece) {
  LogDirective d;
  std::string_view rest = piece;
  const auto bracket = rest.find('[');
  if (bracket != std::string_view::npos) {
    const auto close = rest.find(']', bracket);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view target = rest.substr(0, bracket);
    if (!target.empty() && !valid_name(target)) return std::nullopt;
    d.target = std::string(target);
    std::string_view span = rest.substr(bracket + 1, close - bracket - 1);
    const auto brace = span.find('{');
    // Without a brace the position is npos, and substr then takes the whole text as the span name.
    std::string_view span_name = span.substr(0, brace);
    if (!span_name.empty()) {
      if (!valid_name(span_name)) return std::nullopt;
      d.span = std::string(span_name);
    } else {
      d.span = std::string();  // any span
    }
    if (brace != std::string_view::npos) {
      // The closing brace has to be the last character. This check also keeps the length below
      // from wrapping: the shortest text that passes is "{}", which gives 2 - 0 - 2 = 0.
      if (span.back() != '}') return std::nullopt;
      std::string_view fields = span.substr(brace + 1, span.size() - brace - 2);
      std::size_t start = 0;
      while (start <= fields.size()) {
        auto comma = fields.find(',', start);
        std::string_view f = fields.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!f.empty()) {
          auto eq = f.find('=');
          std::string_view name = f.substr(0, eq);
          if (!valid_name(name)) return std::nullopt;
          // Stays empty for a field given without "=", which asks only that the field is there;
          // "name=" asks for an empty value.
          std::optional<std::string> value;
          if (eq != std::string_view::npos) {
            std::string_view v = f.substr(eq + 1);
            // Strips one pair of surrounding quotes; escapes inside them are left as they are.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            value = std::string(v);
          }
          d.span_fields.emplace_back(std::string(name), std::move(value));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
    rest = rest.substr(close + 1);
    // A directive with brackets but no level lets everything through, down to Trace.
    if (rest.empty()) {
      d.level = LogLevel::Trace;
      return d;
    }
    if (rest.front() != '=') return std::nullopt;
    auto level = parse_level_word(rest.substr(1));
    if (!level) return std::nullopt;
    d.level = *level;
    return d;
  }
  const auto eq = piece.find('=');
  // A piece without "=" has to be a level; a target name by itself is not accepted.
  if (eq == std::string_view::npos) {
    auto level = parse_level_word(piece);
    if (!level) return std::nullopt;
    d.level = *level;
    return d;
  }
  std::string_view target = piece.substr(0, eq);
  if (!valid_name(target)) return std::nullopt;
  auto level = parse_level_word(piece.substr(eq + 1));
  if (!level) return std::nullopt;
  d.target = std::string(target);
  d.level = *level;
  return d;
}

}  // namespace

// Splits the text at commas and skips empty pieces. One unreadable directive discards the whole
// text in favour of Info for every target, so "error,app=loud" gives plain Info with fallback_
// set. Empty text gives a filter without directives, which enables nothing.
LogFilter LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim_unicode(piece);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) {
        LogFilter info;
        info.directives_.push_back(LogDirective{.target = {}, .span = {}, .span_fields = {}, .level = LogLevel::Info});
        info.fallback_ = true;
        return info;
      }
      filter.directives_.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

// Picks the most specific directive that applies and compares the level with that one alone. With
// "warn,app=debug" and target "app::io" both apply, but the ranks are (0, 0, 0) and (0, 3, 0), so
// the second decides and Debug passes.
bool LogFilter::enabled(LogLevel level, std::string_view target, const std::string* step) const {
  const LogDirective* best = nullptr;
  // A directive with a span outranks one without; then the longer target wins, then the one with
  // more fields.
  auto rank = [](const LogDirective& d) {
    return std::make_tuple(d.span.has_value() ? 1 : 0, d.target.size(), d.span_fields.size());
  };
  for (const auto& d : directives_) {
    // Targets are compared as plain prefixes, and an empty one applies to every target.
    if (!target.starts_with(d.target)) continue;
    if (d.span) {
      // Span directives apply only inside an open step. Steps are the one kind of span here, with
      // the span name "step" and a single field "step" that holds the step's name.
      if (step == nullptr) continue;
      if (!d.span->empty() && *d.span != "step") continue;
      bool fields_match = true;
      for (const auto& [name, value] : d.span_fields) {
        if (name != "step" || (value && *value != *step)) {
          fields_match = false;
          break;
        }
      }
      if (!fields_match) continue;
    }
    // On equal rank the later directive replaces the earlier one, so the last word in the filter
    // text counts.
    if (best == nullptr || rank(d) >= rank(*best)) best = &d;
  }
  if (best == nullptr) return false;
  return level != LogLevel::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

// The most talkative level of any directive, whatever its target or span. It is an upper bound: an
// event above it can be dropped without asking enabled().
LogLevel LogFilter::max_level() const {
  int max = 0;
  for (const auto& d : directives_) max = std::max(max, static_cast<int>(d.level));
  return static_cast<LogLevel>(max);
}

// ------------------------------------------------------------ subscriber ---
namespace {

// Shared as a pointer to const and not changed once installed, so threads can read it without
// holding a lock.
struct Subscriber {
  LogFilter filter;
  bool field_colors = false;
  bool progress = false;
  std::function<void(std::string_view)> sink;  // tests
};

// Guards the g_sub pointer, not the subscriber it points to.
std::mutex g_sub_mutex;
std::shared_ptr<const Subscriber> g_sub;
// The installed filter's max_level, kept apart so that events above it are turned away without
// taking g_sub_mutex. It is 0 while nothing is installed.
std::atomic<int> g_max_level{0};
std::once_flag g_init_once;
std::atomic<bool> g_initialized{false};
// Held for the write and the flush together, so lines from different threads do not mix.
std::mutex g_stdout_mutex;

// Steps opened on this thread, innermost last. A span closed elsewhere (its
// handle moved to another thread) is dropped here when next looked at.
thread_local std::vector<std::shared_ptr<StepSpan::State>> t_steps;

// Hands out a share of ownership, so the subscriber outlives the caller's use of it even if
// another one is installed meanwhile.
std::shared_ptr<const Subscriber> current_subscriber() {
  std::lock_guard lock(g_sub_mutex);
  return g_sub;
}

// Swaps in a subscriber, possibly none, and returns the one before it, which a capture keeps to
// put back later.
std::shared_ptr<const Subscriber> install(std::shared_ptr<const Subscriber> sub) {
  std::lock_guard lock(g_sub_mutex);
  auto previous = std::move(g_sub);
  g_sub = std::move(sub);
  // Stored while the lock is still held, so that two installs at once cannot leave the level of
  // one beside the subscriber of the other.
  g_max_level.store(g_sub ? static_cast<int>(g_sub->filter.max_level()) : 0, std::memory_order_relaxed);
  return previous;
}

// Removes closed steps from the top of the stack, then gives the innermost open one, or null. A
// closed step below an open one stays until it comes to the top. The pointer belongs to the step's
// state, so use it before the stack changes.
const std::string* current_step() {
  while (!t_steps.empty() && t_steps.back()->closed.load(std::memory_order_relaxed)) t_steps.pop_back();
  return t_steps.empty() ? nullptr : &t_steps.back()->name;
}

void append_hex_escape(std::string& out, char32_t c) {
  // Room enough: three characters in front, at most eight hex digits, the brace and the
  // terminating zero make 13.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// The message: BEL, BS, FF, ESC and DEL as "\xNN", other C1 controls as
// "\u{..}"; everything else as written.
void append_message(std::string& out, std::string_view message) {
  // "continue" inside the switch goes on to the next character, while "break" leads to the C1 test
  // below it. Line breaks and tabs are written unchanged.
  for (char32_t c : utf8_decode(message)) {
    switch (c) {
      case 0x07: out += "\\x07"; continue;
      case 0x08: out += "\\x08"; continue;
      case 0x0c: out += "\\x0c"; continue;
      case 0x1b: out += "\\x1b"; continue;
      case 0x7f: out += "\\x7f"; continue;
      default: break;
    }
    if (c >= 0x80 && c <= 0x9f) {
      append_hex_escape(out, c);
      continue;
    }
    utf8_append(out, c);
  }
}

// A sink takes precedence over the progress display, and that over standard output, so captured
// text does not reach the terminal.
void write_line(const Subscriber& sub, std::string_view text) {
  if (sub.sink) {
    sub.sink(text);
  } else if (sub.progress) {
    progress::write(text);
  } else {
    std::lock_guard lock(g_stdout_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Off: break;
  }
  return "OFF";
}

// ANSI foreground colours: magenta, blue, green and yellow for Trace to Warn, and red for whatever
// remains.
int level_color(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return 35;
    case LogLevel::Debug: return 34;
    case LogLevel::Info: return 32;
    case LogLevel::Warn: return 33;
    default: return 31;
  }
}

// What the console format reads from one event's fields.
struct UiFields {
  // Empty when the event lacks the field or gives it as something other than text; a status line
  // then shows "unknown" for its stage or phase.
  std::optional<std::string> stage, phase, step;
  std::optional<std::vector<std::string>> details;
  bool ui_event = false;
};

// Picks out the fields by name and kind together: a field with the right name but the wrong kind
// is passed over here, though an ordinary log line still prints it.
UiFields visit_fields(const std::vector<LogField>& fields) {
  UiFields v;
  using K = LogValue::Kind;
  for (const auto& f : fields) {
    const K kind = f.value.kind();
    if (f.name == "stage" && kind == K::Text) v.stage = f.value.text();
    else if (f.name == "phase" && kind == K::Text) v.phase = f.value.text();
    else if (f.name == "step" && kind == K::Text) v.step = f.value.text();
    else if (f.name == "ui_event" && kind == K::Bool) v.ui_event = f.value.text() == "true";
    else if (f.name == "details" && kind != K::Text && kind != K::Bool) {
      // The details arrive as the quoted list that emit_ui_event wrote, and are split into items
      // again. Text that is not such a list leaves them empty.
      v.details = parse_debug_list(f.value.text());
    }
  }
  return v;
}

// Writes an event in one of two forms: a status line if its "ui_event" field is true, otherwise
// the level, the message and the fields as "name=value".
void format_event(const Subscriber& sub, LogLevel level, std::string_view message, const std::vector<LogField>& fields) {
  // Kept for each thread so that its memory is reused from one event to the next; it has to be
  // cleared at every call.
  thread_local std::string buffer;
  buffer.clear();
  UiFields ui = visit_fields(fields);
  if (ui.ui_event) {
    static const std::vector<std::string> none;
    auto lines = render_status_line(ui.stage ? *ui.stage : "unknown", ui.phase ? *ui.phase : "unknown",
                                    ui.details ? *ui.details : none);
    // The renderer may have nothing to show, and then no output is made.
    if (lines.empty()) return;
    for (const auto& line : lines) {
      buffer += line;
      buffer += '\n';
    }
    write_line(sub, buffer);
    return;
  }
  const std::string_view word = level_word(level);
  // The level's colour follows the console, while the colours of the fields follow the
  // subscriber's own switch; one can be on without the other.
  if (console_colors_enabled()) {
    buffer += "\x1b[1m\x1b[" + std::to_string(level_color(level)) + "m";
    buffer += word;
    buffer += "\x1b[39m\x1b[0m";
  } else {
    buffer += word;
  }
  buffer += ' ';
  // This prefix comes from a field named "step" on the event, not from the step open on the
  // thread.
  if (ui.step) {
    buffer += "step{";
    buffer += *ui.step;
    buffer += "}: ";
  }
  // Tracks whether a space is due, so that an event without a message does not get two spaces
  // after its level.
  bool first = true;
  if (!message.empty()) {
    append_message(buffer, message);
    first = false;
  }
  for (const auto& f : fields) {
    if (!first) buffer += ' ';
    first = false;
    if (sub.field_colors) {
      buffer += "\x1b[3m" + f.name + "\x1b[0m\x1b[2m=\x1b[0m";
    } else {
      buffer += f.name;
      buffer += '=';
    }
    // Text is quoted and escaped; other kinds are written just as they were rendered when the
    // value was made.
    if (f.value.kind() == LogValue::Kind::Text) buffer += debug_quote(f.value.text());
    else buffer += f.value.text();
  }
  buffer += '\n';
  write_line(sub, buffer);
}

}  // namespace

// The level argument comes before the pipeline's setting, and "warn" is used when neither is
// given. Only the first call installs anything; later calls leave the filter and the progress
// choice as they are.
void init_logging(const std::optional<LoggingSettings>& pipeline, const std::optional<std::string>& level) {
  std::string level_text = "warn";
  if (level) level_text = *level;
  else if (pipeline && pipeline->log_level) level_text = *pipeline->log_level;
  // Progress is off only when the pipeline says so outright; a missing pipeline or a missing value
  // leaves it on.
  const bool progress_on = !(pipeline && pipeline->progress && !*pipeline->progress);
  std::call_once(g_init_once, [&] {
    auto sub = std::make_shared<Subscriber>();
    sub->filter = LogFilter::parse(level_text);
    sub->field_colors = !settings::console_settings().no_color_nonempty;
    sub->progress = progress_on;
    install(std::move(sub));
    // Set after install, so whoever reads true can rely on a subscriber having been installed.
    g_initialized.store(true);
  });
}

bool logging_initialized() { return g_initialized.load(); }

// Lets callers skip costly preparation. The answer depends on the calling thread, since its
// innermost open step takes part in the filter.
bool log_enabled(LogLevel level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  auto sub = current_subscriber();
  return sub && sub->filter.enabled(level, target, current_step());
}

// Makes the same checks as log_enabled itself, so callers need not ask first.
void log_event(LogLevel level, std::string_view target, std::string_view message, const std::vector<LogField>& fields) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  auto sub = current_subscriber();
  if (!sub || !sub->filter.enabled(level, target, current_step())) return;
  format_event(*sub, level, message, fields);
}

void emit_ui_event(std::string_view stage, std::string_view phase, const std::vector<std::string>& details) {
  // Asked before the details are quoted and joined, so a disabled event costs little.
  if (!log_enabled(LogLevel::Info, kLoggingTarget)) return;
  // The status line is built from the fields; format_event does not print this message for such
  // events.
  std::string message = "[" + std::string(stage) + ":" + std::string(phase) + "]";
  log_event(LogLevel::Info, kLoggingTarget, message,
            {{"ui_event", true},
             {"stage", std::string(stage)},
             {"phase", std::string(phase)},
             {"details", LogValue::debug(debug_list(details))}});
}

namespace {

// Gives the last component if it can be shown as a name. A path ending in a separator, "." or
// "..", or a name that is not valid UTF-8, gives nothing.
std::optional<std::string> normal_utf8_name(const fs::path& p) {
  const fs::path name = p.filename();
  const std::string s = name.string();
  if (s.empty() || s == "." || s == ".." || !is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

// Shows the file name alone where there is a usable one; otherwise the path relative to the
// current directory if it lies below it, or else the path as given, with invalid UTF-8 replaced.
std::string log_display_path(const fs::path& path) {
  if (auto name = normal_utf8_name(path)) return *name;
  std::string text;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  bool stripped = false;
  if (!ec) {
    auto pi = path.begin();
    auto ci = cwd.begin();
    // Compares whole components, so "/data/ab" is not taken to lie under "/data/a".
    while (ci != cwd.end() && pi != path.end() && *ci == *pi) {
      ++ci;
      ++pi;
    }
    if (ci == cwd.end()) {
      fs::path rest;
      for (; pi != path.end(); ++pi) rest /= *pi;
      text = utf8_lossy(rest.string());
      stripped = true;
    }
  }
  if (!stripped) text = utf8_lossy(path.string());
  const auto chars = utf8_decode(text);
  // Longer texts keep their first 34 and last 35 characters, which with the three dots makes 72
  // again. Of 100 characters, 0 to 33 and 65 to 99 remain. Counting code points keeps a multi-byte
  // character from being cut.
  if (chars.size() <= 72) return text;
  std::string out;
  for (std::size_t i = 0; i < 34; ++i) utf8_append(out, chars[i]);
  out += "...";
  for (std::size_t i = chars.size() - 35; i < chars.size(); ++i) utf8_append(out, chars[i]);
  return out;
}

void log_path_event(std::string_view message, const fs::path& path) { log_path_event(message, path, std::nullopt); }

// Logs a path at Debug with its source in front. Without a given source the parent folder's name
// is used: "/data/in/a.csv" gives source "in" and file "a.csv". The source is left out when the
// folder has no usable name.
void log_path_event(std::string_view message, const fs::path& path, const std::optional<std::string>& source) {
  if (!log_enabled(LogLevel::Debug, kLoggingTarget)) return;
  std::vector<LogField> fields;
  if (source) {
    fields.push_back({"source", LogValue::display(*source)});
  } else if (path.has_parent_path()) {
    if (auto folder = normal_utf8_name(path.parent_path())) fields.push_back({"source", LogValue::display(*folder)});
  }
  fields.push_back({"file", LogValue::display(log_display_path(path))});
  log_event(LogLevel::Debug, kLoggingTarget, message, fields);
}

// ------------------------------------------------------------------ spans ---
StepSpan::StepSpan(StepSpan&& other) noexcept : state_(std::move(other.state_)) {}

// The step held so far moves into a local, whose destructor closes it at the end of the block,
// after the new step has been taken over. Assigning a span to itself must not close it, hence the
// test.
StepSpan& StepSpan::operator=(StepSpan&& other) noexcept {
  if (this != &other) {
    StepSpan dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// Closing marks the shared state first. The stack belongs to the thread that opened the step, so a
// span destroyed on another thread only leaves the mark, and current_step drops the entry later on
// the opening thread.
StepSpan::~StepSpan() {
  if (!state_) return;
  state_->closed.store(true, std::memory_order_relaxed);
  if (state_->thread == std::this_thread::get_id()) {
    // Spans need not close in the order they were opened, so the entry may lie anywhere in the
    // stack; the search starts at the innermost.
    for (auto it = t_steps.rbegin(); it != t_steps.rend(); ++it) {
      if (it->get() == state_.get()) {
        // The base of a reverse iterator points one element further on; stepping once more first
        // makes it point at the entry found.
        t_steps.erase(std::next(it).base());
        break;
      }
    }
  }
  if (state_->on_display) progress::detach(state_.get());
}

void StepSpan::inc(std::uint64_t delta) {
  // Relaxed order is enough for a plain counter, which several threads may advance. A span without
  // state ignores the call.
  if (state_) state_->position.fetch_add(delta, std::memory_order_relaxed);
}

void StepSpan::set_length(std::uint64_t total) {
  if (!state_) return;
  state_->length.store(total, std::memory_order_relaxed);
  // A separate flag, so that a total of 0 can be told from no total.
  state_->has_length.store(true, std::memory_order_relaxed);
}

std::uint64_t StepSpan::position() const { return state_ ? state_->position.load(std::memory_order_relaxed) : 0; }

const std::string& StepSpan::name() const {
  // Static because the function returns a reference, which has to stay valid for a span without
  // state too.
  static const std::string empty;
  return state_ ? state_->name : empty;
}

// Opens a step on the calling thread. If the filter does not let Info through, the span returned
// has no state and its methods do nothing. The filter is asked before the new step is on the
// stack, so it judges by the step around it.
StepSpan step_span(std::string_view name, std::optional<std::uint64_t> total) {
  StepSpan span;
  auto sub = current_subscriber();
  if (!sub || !sub->filter.enabled(LogLevel::Info, kTraceTarget, current_step())) return span;
  auto state = std::make_shared<StepSpan::State>();
  state->name = std::string(name);
  current_step();  // drop steps closed elsewhere
  // Taken before the push, so an outermost step has depth 0 and one opened inside it has depth 1.
  state->depth = static_cast<int>(t_steps.size());
  if (total) {
    state->length.store(*total);
    state->has_length.store(true);
  }
  t_steps.push_back(state);
  // With a sink installed, steps stay off the display; on_display tells the destructor whether
  // there is anything to detach.
  if (sub->progress && !sub->sink) {
    state->on_display = true;
    progress::attach(state);
  }
  span.state_ = std::move(state);
  return span;
}

// ------------------------------------------------------------ debug lists ---
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : utf8_decode(text)) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      append_hex_escape(out, c);
      continue;
    }
    utf8_append(out, c);
  }
  out += '"';
  return out;
}

// Two items a and b give ["a", "b"], and no items give []. Quoting keeps a comma inside an item
// from being read as a separator.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

// Reads back what debug_list writes, and also allows white space around items and a comma after
// the last one. Any other departure gives nothing rather than a partial list.
std::optional<std::vector<std::string>> parse_debug_list(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  const std::vector<char32_t> in = utf8_decode(text.substr(1, text.size() - 2));
  std::vector<std::string> items;
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < in.size() && is_unicode_whitespace(in[i])) ++i;
  };
  if (in.empty()) return items;
  skip_ws();
  if (i == in.size()) return std::nullopt;  // only white space inside
  while (true) {
    if (i >= in.size() || in[i] != '"') return std::nullopt;
    ++i;
    std::string item;
    // Tells an item ended by its quote from one where the text ran out.
    bool closed = false;
    while (i < in.size()) {
      char32_t c = in[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        utf8_append(item, c);
        continue;
      }
      if (i >= in.size()) return std::nullopt;
      char32_t e = in[i++];
      switch (e) {
        case 'n': item += '\n'; break;
        case 'r': item += '\r'; break;
        case 't': item += '\t'; break;
        case '0': item += '\0'; break;
        case 'u': {
          if (i >= in.size() || in[i] != '{') return std::nullopt;
          ++i;
          if (i < in.size() && in[i] == '+') ++i;
          std::uint32_t value = 0;
          std::size_t digits = 0;
          while (i < in.size() && in[i] != '}') {
            char32_t h = in[i++];
            int d;
            if (h >= '0' && h <= '9') d = static_cast<int>(h - '0');
            else if (h >= 'a' && h <= 'f') d = static_cast<int>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') d = static_cast<int>(h - 'A' + 10);
            else return std::nullopt;
            // Tested before the multiplication, so value cannot exceed 0x10FFFFF and does not
            // overflow however many digits follow. A number that passes the limit with its last
            // digit, such as 110000, is caught after the loop.
            if (value > 0x10FFFF) return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(d);
            ++digits;
          }
          if (i >= in.size() || digits == 0) return std::nullopt;
          ++i;  // '}'
          // Surrogates are not characters and have no valid UTF-8 form.
          if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
          utf8_append(item, value);
          break;
        }
        // Any other escaped character stands for itself, which covers the quote and the backslash.
        default: utf8_append(item, e); break;
      }
    }
    if (!closed) return std::nullopt;
    items.push_back(std::move(item));
    skip_ws();
    if (i == in.size()) return items;
    if (in[i] != ',') return std::nullopt;
    ++i;
    skip_ws();
    if (i == in.size()) return items;  // trailing comma
  }
}

// --------------------------------------------------------------- capture ---
struct ScopedLogCapture::Impl {
  // Guards text, since the sink runs on whichever thread logs.
  std::mutex mutex;
  std::string text;
  std::shared_ptr<const Subscriber> previous;
};

// Replaces the subscriber of the whole process, so events from other threads are captured as well,
// not just those of the creating thread.
ScopedLogCapture::ScopedLogCapture(std::string_view filter, bool field_colors) : impl_(std::make_unique<Impl>()) {
  auto sub = std::make_shared<Subscriber>();
  sub->filter = LogFilter::parse(filter);
  sub->field_colors = field_colors;
  // The sink keeps a plain pointer to the Impl that this object owns, so threads that log must be
  // done before the capture is destroyed.
  Impl* impl = impl_.get();
  sub->sink = [impl](std::string_view t) {
    std::lock_guard lock(impl->mutex);
    impl->text += t;
  };
  impl_->previous = install(std::move(sub));
}

// Puts back the subscriber found at construction, so nested captures have to end in the reverse of
// the order they began.
ScopedLogCapture::~ScopedLogCapture() { install(std::move(impl_->previous)); }

// Returns a copy made under the lock, so the caller can read it while logging goes on.
std::string ScopedLogCapture::text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->text;
}

void ScopedLogCapture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->text.clear();
}

}  // namespace korvane
