#include "stage/stage_failure.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "stage/json_text.h"

namespace korvane {
namespace {

constexpr std::array<std::string_view, 6> kKindWords = {"config",    "validation", "io",
                                                        "execution", "external",   "internal"};
constexpr std::array<std::string_view, 6> kKindDebugNames = {"Config",    "Validation", "Io",
                                                             "Execution", "External",   "Internal"};

}  // namespace

std::string_view stage_failure_kind_word(StageFailureKind kind) {
  return kKindWords[static_cast<std::size_t>(kind)];
}

std::string_view stage_failure_kind_debug_name(StageFailureKind kind) {
  return kKindDebugNames[static_cast<std::size_t>(kind)];
}

bool parse_stage_failure_kind(std::string_view word, StageFailureKind& kind) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == word) {
      kind = static_cast<StageFailureKind>(i);
      return true;
    }
  }
  return false;
}

std::string StageFailure::display() const {
  return fmt::format("[{}] {}", stage_failure_kind_word(kind), message);
}

std::string StageFailure::debug() const {
  return fmt::format("StageFailure {{ kind: {}, message: {} }}", stage_failure_kind_debug_name(kind),
                     json::quote(message));
}

std::string StageExecutionError::display() const {
  return fmt::format("[stage:{} kind={} duration={}] {}", stage, stage_failure_kind_word(failure.kind),
                     format_duration_ms(duration_ms), failure.message);
}

std::string StageExecutionError::debug() const {
  return fmt::format("StageExecutionError {{ stage: {}, failure: {}, duration_ms: {} }}", json::quote(stage),
                     failure.debug(), decimal_text(duration_ms));
}

std::string decimal_text(DurationMs value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

std::uint64_t saturate_u64(DurationMs value) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return value > max ? max : static_cast<std::uint64_t>(value);
}

std::string format_duration_ms(DurationMs ms) {
  if (ms < 1000) return decimal_text(ms) + "ms";
  DurationMs s = ms / 1000;
  DurationMs r = ms - s * 1000;
  auto tail = [&](std::string text) {
    if (r != 0) text += " " + decimal_text(r) + "ms";
    return text;
  };
  DurationMs minutes = (ms / 60000) % 60;
  if (ms >= 3600000) {
    return tail(decimal_text(ms / 3600000) + "h " + decimal_text(minutes) + "m " + decimal_text(s % 60) + "s");
  }
  if (minutes != 0) return tail(decimal_text(minutes) + "m " + decimal_text(s % 60) + "s");
  return tail(decimal_text(s % 60) + "s");
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // duration_cast truncates toward zero; a clock before 1970 gives 0.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace korvane
