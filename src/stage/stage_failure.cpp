/*
 * Turns stage failures and elapsed times into text and plain numbers. A kind has two spellings:
 * display() takes the word from stage_failure_kind_word, while both debug texts go through
 * kKindDebugNames and quote their strings as JSON.
 */
#include "stage/stage_failure.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "stage/json_text.h"

namespace korvane {
namespace {

// Indexed by the numeric value of StageFailureKind, so the order must follow the enumerators.
// parse_stage_failure_kind also takes its loop bound from this size.
constexpr std::array<std::string_view, 6> kKindDebugNames = {"Config",    "Validation", "Io",
                                                             "Execution", "External",   "Internal"};

}  // namespace

std::string_view stage_failure_kind_debug_name(StageFailureKind kind) {
  return kKindDebugNames[static_cast<std::size_t>(kind)];
}

// Compares `word` with the word of each kind in turn; without a match it returns false and leaves
// `kind` untouched.
bool parse_stage_failure_kind(std::string_view word, StageFailureKind& kind) {
  for (std::size_t i = 0; i < kKindDebugNames.size(); ++i) {
    if (stage_failure_kind_word(static_cast<StageFailureKind>(i)) == word) {
      kind = static_cast<StageFailureKind>(i);
      return true;
    }
  }
  return false;
}

std::string stage_failure_debug(const StageFailure& failure) {
  return fmt::format("StageFailure {{ kind: {}, message: {} }}", stage_failure_kind_debug_name(failure.kind),
                     json::quote(failure.message));
}

std::string StageExecutionError::display() const {
  return fmt::format("[stage:{} kind={} duration={}] {}", stage, stage_failure_kind_word(failure.kind),
                     format_duration_ms(duration_ms), failure.message);
}

std::string StageExecutionError::debug() const {
  return fmt::format("StageExecutionError {{ stage: {}, failure: {}, duration_ms: {} }}", json::quote(stage),
                     stage_failure_debug(failure), decimal_text(duration_ms));
}

std::uint64_t saturate_u64(DurationMs value) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The comparison is made at 128 bits, before narrowing: 2^64 gives 2^64 - 1 instead of wrapping
  // to 0.
  return value > max ? max : static_cast<std::uint64_t>(value);
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // duration_cast truncates toward zero; a clock before 1970 gives 0.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace korvane
