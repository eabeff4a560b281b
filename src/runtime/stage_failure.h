// The failure of one stage, as written into manifests, log lines, console
// failure rows and run metrics. Defined here (below the stage library) so the
// console rows and run metrics can read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

enum class StageFailureKind : std::uint8_t { Config, Validation, Io, Execution, External, Internal };

// "config", "validation", "io", "execution", "external", "internal".
std::string_view stage_failure_kind_word(StageFailureKind kind);

struct StageFailure {
  StageFailureKind kind = StageFailureKind::Internal;
  std::string message;

  // "[{kind}] {message}".
  std::string to_string() const;
};

}  // namespace korvane
