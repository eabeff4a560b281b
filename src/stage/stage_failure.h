// How a stage reports that it failed: the six failure kinds, the failure
// record written into manifests, log lines and run metrics, and the error a
// stage runner returns with the stage name and its elapsed time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/number_format.h"
#include "runtime/stage_failure.h"

namespace korvane {

// Elapsed milliseconds as the stage runners measure them (unsigned 128-bit).
using DurationMs = u128;

// StageFailureKind, StageFailure and stage_failure_kind_word come from the
// shared runtime (runtime/stage_failure.h); the display text of a failure is
// StageFailure::to_string(): "[{kind}] {message}".

// "Config", "Validation", "Io", "Execution", "External", "Internal".
std::string_view stage_failure_kind_debug_name(StageFailureKind kind);
// The kind of a word written by stage_failure_kind_word; exact match only.
bool parse_stage_failure_kind(std::string_view word, StageFailureKind& kind);

// StageFailure { kind: Io, message: "..." }
std::string stage_failure_debug(const StageFailure& failure);
inline constexpr std::string_view kStageFailureDiagnosticCode = "orchestrator::stage_failure";

inline bool operator==(const StageFailure& a, const StageFailure& b) {
  return a.kind == b.kind && a.message == b.message;
}

struct StageExecutionError {
  std::string stage;
  StageFailure failure;
  DurationMs duration_ms = 0;

  // "[stage:{stage} kind={kind} duration={duration}] {message}"
  std::string display() const;
  std::string debug() const;
  static constexpr std::string_view kDiagnosticCode = "orchestrator::stage_execution_error";

  // The command error carrying the display text.
  Error to_error() const { return Error(display()); }
};

// Decimal text of an unsigned 128-bit count.
inline std::string decimal_text(DurationMs value) { return format_u128(value); }
// Saturating conversion to 64 bits.
std::uint64_t saturate_u64(DurationMs value);

// Durations are rendered by format_duration_ms (runtime/number_format.h):
// "999ms", "1s 500ms", "1m 0s", "1h 2m 3s 4ms", "25h 0m 0s".

// Whole seconds since 1970-01-01T00:00:00Z, 0 for a clock before that.
std::uint64_t unix_seconds_now();

}  // namespace korvane
