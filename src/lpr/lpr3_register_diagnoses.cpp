#include "lpr/lpr3_register_diagnoses.h"

#include "lpr/lpr3_diagnoses.h"

namespace korvane::lpr {

std::expected<Lpr3DiagnosisList, CohortBuilderError> build_lpr3_diagnoses(
    const std::vector<std::string>& roots, const std::string& diagnoser_spec, const std::string& diagnose_spec) {
  // The contact cache loader's own diagnosis read, without a contact filter.
  return load_lpr3_diagnoses(roots, diagnoser_spec, diagnose_spec, nullptr);
}

}  // namespace korvane::lpr
