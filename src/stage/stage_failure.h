// How a stage reports that it failed: the six failure kinds, the failure
// record written into manifests, log lines and run metrics, and the error a
// stage runner returns with the stage name and its elapsed time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvane {

// Elapsed milliseconds as the stage runners measure them (unsigned 128-bit).
using DurationMs = unsigned __int128;

enum class StageFailureKind : std::uint8_t { Config, Validation, Io, Execution, External, Internal };

// "config", "validation", "io", "execution", "external", "internal".
std::string_view stage_failure_kind_word(StageFailureKind kind);
// "Config", "Validation", "Io", "Execution", "External", "Internal".
std::string_view stage_failure_kind_debug_name(StageFailureKind kind);
// The kind of a word written by stage_failure_kind_word; exact match only.
bool parse_stage_failure_kind(std::string_view word, StageFailureKind& kind);

struct StageFailure {
  StageFailureKind kind = StageFailureKind::Internal;
  std::string message;

  // "[{kind}] {message}"
  std::string display() const;
  // StageFailure { kind: Io, message: "..." }
  std::string debug() const;
  static constexpr std::string_view kDiagnosticCode = "orchestrator::stage_failure";

  friend bool operator==(const StageFailure&, const StageFailure&) = default;
};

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
std::string decimal_text(DurationMs value);
// Saturating conversion to 64 bits.
std::uint64_t saturate_u64(DurationMs value);

// "999ms", "1s 500ms", "1m 0s", "1h 2m 3s 4ms", "25h 0m 0s".
std::string format_duration_ms(DurationMs ms);

// Whole seconds since 1970-01-01T00:00:00Z, 0 for a clock before that.
std::uint64_t unix_seconds_now();

}  // namespace korvane
