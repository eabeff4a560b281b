#include "runtime/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "runtime/number_format.h"
#include "runtime/text.h"
#include "runtime/settings.h"

namespace korvane {
namespace fs = std::filesystem;

namespace {

std::atomic<int> g_color_override{-1};  // -1: none, 0 off, 1 on

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view row_key(std::string_view row) {
  auto eq = row.find('=');
  return eq == std::string_view::npos ? row : row.substr(0, eq);
}

std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

std::size_t leading_parent_segments(std::string_view text) {
  std::size_t n = 0;
  for (auto seg : split_slash(text)) {
    if (seg != "..") break;
    ++n;
  }
  return n;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::string marker_rule(const std::string& text) {
  auto pos = text.find("/YRD/");
  if (pos == std::string::npos) return text;
  return "..." + text.substr(pos);
}

// Relative form of an absolute path against the current directory: common
// leading components dropped, one ".." per remaining directory component.
std::string relative_form(const fs::path& path, const fs::path& cwd) {
  if (!cwd.is_absolute()) return path.string();
  std::vector<fs::path> p(path.begin(), path.end());
  std::vector<fs::path> c(cwd.begin(), cwd.end());
  // A trailing separator yields an empty last component; it names no directory.
  if (!p.empty() && p.back().empty()) p.pop_back();
  if (!c.empty() && c.back().empty()) c.pop_back();
  std::size_t common = 0;
  while (common < p.size() && common < c.size() && p[common] == c[common]) ++common;
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (std::size_t i = common; i < c.size(); ++i) add("..");
  for (std::size_t i = common; i < p.size(); ++i) add(p[i].string());
  return out;
}

int cut_char_width(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return 0;
  if (c < 127) return 1;
  return char_display_width(c);
}

}  // namespace

bool console_colors_enabled() {
  const int forced = g_color_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool enabled = colors_enabled_for(STDOUT_FILENO);
  return enabled;
}

bool colors_enabled_for(int fd) {
  return ::isatty(fd) == 1 && !settings::console_settings().no_color_set;
}

void override_console_colors(std::optional<bool> enabled) {
  g_color_override.store(enabled ? (*enabled ? 1 : 0) : -1, std::memory_order_relaxed);
}

std::string style_dim(std::string_view text) { return "\x1b[2m" + std::string(text) + "\x1b[0m"; }
std::string style_bold(std::string_view text) { return "\x1b[1m" + std::string(text) + "\x1b[0m"; }
std::string style_color(int sgr_color, std::string_view text) {
  return "\x1b[" + std::to_string(sgr_color) + "m" + std::string(text) + "\x1b[39m";
}

bool is_count_key(std::string_view key) {
  static constexpr std::array<std::string_view, 10> suffixes = {
      "_rows", "_count", "_records", "_files", "_people", "_diagnoses", "_events", "_inputs", "_outputs", "_extra"};
  static constexpr std::array<std::string_view, 5> exact = {"rows", "count", "files", "records", "invocations"};
  for (auto s : suffixes) {
    if (ends_with(key, s)) return true;
  }
  for (auto e : exact) {
    if (key == e) return true;
  }
  return false;
}

std::string format_row_value(std::string_view key, std::string_view value) {
  if (ends_with(key, "duration_ms")) {
    if (value.empty()) return std::string();
    auto n = parse_u128_decimal(value);
    if (!n) return std::string(value);
    return format_duration_ms(*n);
  }
  if (is_count_key(key)) {
    if (value.empty()) return std::string();
    auto n = parse_u128_decimal(value);
    if (!n) return std::string(value);
    return format_grouped(*n);
  }
  return std::string(value);
}

std::string kv_row(std::string_view key, std::string_view value) {
  const std::string shown = format_row_value(key, value);
  if (console_colors_enabled()) return style_dim(key) + "=" + shown;
  return std::string(key) + "=" + shown;
}

std::string kv_row_string(std::string_view key, std::string value) { return kv_row(key, value); }
std::string kv_row_display_text(std::string_view key, std::string_view value) { return kv_row(key, value); }
std::string kv_row_display(std::string_view key, std::string_view value) { return kv_row(key, value); }
std::string kv_row_display(std::string_view key, const char* value) { return kv_row(key, value); }
std::string kv_row_display(std::string_view key, const std::string& value) { return kv_row(key, value); }

std::string resume_row(bool resume) { return kv_row("resume", resume ? "true" : "false"); }

std::string kv_row_path(std::string_view key, std::string_view path) {
  return std::string(key) + "=" + display_path(path);
}

std::vector<std::string> failure_rows(const StageFailure& failure, std::string_view output_dir) {
  return {kv_row("kind", stage_failure_kind_word(failure.kind)), "output=" + display_path(output_dir),
          kv_row_display("message", failure.message)};
}

std::size_t visible_width(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      auto m = text.find('m', i);
      if (m == std::string_view::npos) break;
      i = m + 1;
      continue;
    }
    plain += text[i++];
  }
  return display_width(plain);
}

std::string normalize_display_path(std::string_view path_text) {
  const std::string text = utf8_lossy(path_text);
  const fs::path path(path_text);
  if (!path.is_absolute()) {
    if (leading_parent_segments(text) <= 2) return text;
    if (auto cwd = current_dir()) return (*cwd / path).string();
    return text;
  }
  if (auto cwd = current_dir()) {
    std::string rel = utf8_lossy(relative_form(path, *cwd));
    if (leading_parent_segments(rel) <= 2) return rel;
  }
  return marker_rule(text);
}

std::size_t display_path_budget(std::optional<std::size_t> console_width) {
  if (!console_width) return 92;
  const std::size_t w = *console_width;
  const std::size_t reduced = w < 28 ? 0 : w - 28;
  return std::min<std::size_t>(std::max<std::size_t>(reduced, 36), 120);
}

std::optional<std::size_t> console_window_width() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    if (::isatty(fd) != 1) continue;
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return static_cast<std::size_t>(ws.ws_col);
  }
  return std::nullopt;
}

std::string shorten_to_width(std::string_view text, std::size_t budget) {
  if (display_width(text) <= budget) return std::string(text);
  const std::vector<char32_t> chars = utf8_decode(text);
  const std::size_t a = budget >= 3 ? budget - 3 : 0;
  const std::size_t head_budget = a / 2;
  const std::size_t tail_budget = a - head_budget;
  std::size_t head_end = 0, used = 0;
  while (head_end < chars.size()) {
    const auto w = static_cast<std::size_t>(cut_char_width(chars[head_end]));
    if (used + w > head_budget) break;
    used += w;
    ++head_end;
  }
  std::size_t tail_start = chars.size();
  used = 0;
  while (tail_start > head_end) {
    const auto w = static_cast<std::size_t>(cut_char_width(chars[tail_start - 1]));
    if (used + w > tail_budget) break;
    used += w;
    --tail_start;
  }
  std::string out;
  for (std::size_t i = 0; i < head_end; ++i) utf8_append(out, chars[i]);
  out += "...";
  for (std::size_t i = tail_start; i < chars.size(); ++i) utf8_append(out, chars[i]);
  return out;
}

std::string display_path(std::string_view path) {
  return shorten_to_width(normalize_display_path(path), display_path_budget(console_window_width()));
}

std::vector<std::string> render_status_line(std::string_view label, std::string_view status,
                                            const std::vector<std::string>& details) {
  // Lines the console never shows: the start of internal scopes, and a
  // register checkpoint's "done" that carries further details.
  if (status == "start" && details.size() == 1) {
    static constexpr std::array<std::string_view, 8> hidden = {
        "reports",         "load_inputs",      "run_manifest",     "register_inputs",
        "build_artifacts", "validate_handoff", "cohort_artifacts", "analysis_artifacts"};
    const std::string_view d = details.front();
    if (row_key(d) == "scope" && d.size() > 6) {
      for (auto h : hidden) {
        if (d.substr(6) == h) return {};
      }
    }
  }
  if (status == "done" && details.size() >= 2) {
    for (const auto& d : details) {
      if (d == "scope=register_checkpoint") return {};
    }
  }

  const std::string lower = unicode_lower(label);
  std::string head;
  if (console_colors_enabled()) {
    int color = 0;
    if (status == "start") color = 34;
    else if (status == "plan") color = 36;
    else if (status == "resume") color = 33;
    else if (status == "done") color = 32;
    else if (status == "fail") color = 31;
    else if (status == "hint") color = 35;
    head = style_bold(lower) + " " + style_dim("»") + " " + (color ? style_color(color, status) : style_bold(status));
  } else {
    head = lower + " » " + std::string(status);
  }
  if (details.empty()) return {head};

  bool tree = status == "plan" || details.size() >= 4;
  if (!tree && details.size() >= 2) {
    for (const auto& d : details) {
      const std::string_view k = row_key(d);
      if (k == "input" || k == "config" || k == "output" || k == "manifest" || k == "report_output" ||
          k == "results_output" || visible_width(d) > 48) {
        tree = true;
        break;
      }
    }
  }
  std::vector<std::string> lines;
  if (tree) {
    lines.push_back(head);
    for (std::size_t i = 0; i < details.size(); ++i) {
      lines.push_back(std::string("  ") + (i + 1 == details.size() ? "└─" : "├─") + " " + details[i]);
    }
    return lines;
  }
  const std::size_t plain_head_len = label.size() + std::string_view(" » ").size() + status.size();
  std::string current = head;
  for (const auto& d : details) {
    const std::size_t cw = visible_width(current);
    if (cw + visible_width(d) + 1 > 120 && cw > plain_head_len) {
      lines.push_back(std::move(current));
      current = head + " " + d;
    } else {
      current += " " + d;
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

void write_error_line(std::string_view text) {
  static std::mutex stderr_lock;
  std::string line(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> guard(stderr_lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvane
