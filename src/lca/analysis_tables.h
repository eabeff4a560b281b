// The analysis step's own tables beside the method's: the candidate
// indicator audit, the pre-fit precheck findings, the class assignments and
// the class summary; and the screening and model selection they report on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lca/child_facts.h"
#include "lca/method/data.h"
#include "lca/method/diagnostics.h"
#include "lca/method/fit.h"
#include "lca/method/matrix.h"
#include "lca/method/precheck.h"
#include "runtime/error.h"

namespace korvane::lca {

struct CandidateIndicatorRow {
  std::string variable;
  std::uint64_t non_missing_children = 0;
  std::uint64_t missing_children = 0;
  std::uint64_t ones = 0;
  std::uint64_t zeros = 0;
  double prevalence_among_non_missing = 0.0;
  bool kept_in_matrix = false;
  std::optional<std::string> drop_reason;  // "all_missing", "all_one", "all_zero"
};

struct ScreenedIndicators {
  std::vector<CandidateIndicatorRow> audit;
  std::vector<std::pair<std::string, LcaColumn>> kept;
};

// Keeps the candidates that take both values among the children with a value.
ScreenedIndicators screen_indicators(const std::vector<std::string>& names, const std::vector<LcaChildFacts>& children);

// lca_candidate_indicators.csv
Status write_candidate_audit(const std::vector<CandidateIndicatorRow>& rows, const std::filesystem::path& path);
// lca_indicator_precheck.csv
Status write_indicator_precheck(const LcaPrecheckReport& report, const std::filesystem::path& path);
// lca_assignments.csv
Status write_assignments(const std::vector<LcaChildFacts>& children, const Matrix& posterior,
                         const std::vector<std::uint32_t>& modal,
                         const std::vector<std::optional<std::uint32_t>>& cutoff, const std::filesystem::path& path);
// lca_class_summary.csv
Status write_class_summary(const LcaModelFit& model, const std::vector<LcaChildFacts>& children,
                           const Matrix& posterior, const std::vector<std::uint32_t>& modal,
                           const std::vector<std::optional<std::uint32_t>>& cutoff, const std::filesystem::path& path);

// The class counts to fit for N children, or none when the range is empty.
std::optional<std::pair<std::uint32_t, std::uint32_t>> class_range(std::uint64_t k_min, std::uint64_t k_max,
                                                                   std::uint64_t n);

// Whether the posterior matrices of the restarts that run at once (one per
// worker and one on the calling thread, at most `restarts`) stay within the
// step's 8 GiB for `children` children and `classes` classes.
bool posteriors_fit(std::uint64_t children, std::uint64_t classes, std::uint64_t restarts, std::uint64_t workers);

struct SelectedModel {
  LcaModelFit fit;
  LcaDiagnostics diagnostics;
};
// The admissible converged fit of lowest BIC (smaller K on ties), else the
// converged fit of lowest BIC; none when no fit converged.
std::optional<SelectedModel> select_model(const std::vector<LcaModelFit>& fits, const LcaData& data,
                                          std::uint32_t replication_target);

// The largest posterior of a row, from 0.0, passing over NaN.
double max_posterior(const Matrix& posterior, std::size_t row);

}  // namespace korvane::lca
