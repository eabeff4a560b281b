#include "runtime/stage_failure.h"

namespace korvane {

std::string_view stage_failure_kind_word(StageFailureKind kind) {
  switch (kind) {
    case StageFailureKind::Config: return "config";
    case StageFailureKind::Validation: return "validation";
    case StageFailureKind::Io: return "io";
    case StageFailureKind::Execution: return "execution";
    case StageFailureKind::External: return "external";
    case StageFailureKind::Internal: return "internal";
  }
  return "internal";
}

std::string StageFailure::to_string() const {
  return "[" + std::string(stage_failure_kind_word(kind)) + "] " + message;
}

}  // namespace korvane
