#include "lca/analysis_tables.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "lca/record_table.h"
#include "runtime/number_format.h"

namespace korvane::lca {

namespace {

RecordValue optional_count(const std::optional<std::uint32_t>& v) {
  return v ? RecordValue(std::uint64_t{*v}) : RecordValue(std::monostate{});
}

// IEEE 754 totalOrder as a signed integer key.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
}

}  // namespace

ScreenedIndicators screen_indicators(const std::vector<std::string>& names,
                                     const std::vector<LcaChildFacts>& children) {
  ScreenedIndicators out;
  const std::uint64_t n = children.size();
  for (std::size_t j = 0; j < names.size(); ++j) {
    LcaColumn column;
    column.reserve(children.size());
    CandidateIndicatorRow row;
    row.variable = names[j];
    for (const auto& child : children) {
      const auto value = j < child.indicator_values.size() ? child.indicator_values[j] : std::nullopt;
      column.push_back(value);
      if (value) ++(*value == 1 ? row.ones : row.zeros);
    }
    row.non_missing_children = row.ones + row.zeros;
    row.missing_children = n - row.non_missing_children;
    row.prevalence_among_non_missing =
        row.non_missing_children == 0 ? 0.0
                                      : static_cast<double>(row.ones) / static_cast<double>(row.non_missing_children);
    if (row.ones > 0 && row.zeros > 0) {
      row.kept_in_matrix = true;
      out.kept.emplace_back(names[j], std::move(column));
    } else if (row.non_missing_children == 0) {
      row.drop_reason = "all_missing";
    } else if (row.zeros == 0) {
      row.drop_reason = "all_one";
    } else {
      row.drop_reason = "all_zero";
    }
    out.audit.push_back(std::move(row));
  }
  return out;
}

Status write_candidate_audit(const std::vector<CandidateIndicatorRow>& rows, const std::filesystem::path& path) {
  std::vector<Record> records;
  for (const auto& r : rows) {
    records.push_back({r.variable, r.non_missing_children, r.missing_children, r.ones, r.zeros,
                       r.prevalence_among_non_missing, r.kept_in_matrix,
                       r.drop_reason ? RecordValue(*r.drop_reason) : RecordValue(std::monostate{})});
  }
  return write_record_table(path, "korvane_cli::analysis::lca::CandidateIndicatorRow",
                            {"variable", "non_missing_children", "missing_children", "ones", "zeros",
                             "prevalence_among_non_missing", "kept_in_matrix", "drop_reason"},
                            records);
}

Status write_indicator_precheck(const LcaPrecheckReport& report, const std::filesystem::path& path) {
  std::vector<Record> records;
  for (const auto& p : report.low_prevalence) {
    records.push_back({std::string("low_prevalence"), p.variable, std::monostate{}, p.prevalence, 0.1,
                       fmt::format("indicator prevalence {} is below the default threshold",
                                   format_fixed(p.prevalence, 3))});
  }
  for (const auto& m : report.high_missingness) {
    records.push_back({std::string("high_missingness"), m.variable, std::monostate{}, m.missing_share, 0.2,
                       fmt::format("indicator missingness {} exceeds the default threshold",
                                   format_fixed(m.missing_share, 3))});
  }
  for (const auto& c : report.high_correlation) {
    records.push_back({std::string("high_correlation"), c.variable_a, c.variable_b, c.correlation, 0.5,
                       fmt::format("pairwise indicator correlation {} exceeds the default threshold",
                                   format_fixed(c.correlation, 3))});
  }
  if (report.small_sample_warning) {
    records.push_back({std::string("small_sample"), std::string("sample"), std::monostate{},
                       static_cast<double>(report.n), 300.0, *report.small_sample_warning});
  }
  return write_record_table(path, "korvane_cli::analysis::lca::IndicatorPrecheckRow",
                            {"warning_type", "variable_a", "variable_b", "value", "threshold", "message"}, records);
}

double max_posterior(const Matrix& posterior, std::size_t row) {
  double best = 0.0;
  for (std::size_t k = 0; k < posterior.cols(); ++k) {
    const double p = posterior(row, k);
    if (!std::isnan(p) && p > best) best = p;
  }
  return best;
}

Status write_assignments(const std::vector<LcaChildFacts>& children, const Matrix& posterior,
                         const std::vector<std::uint32_t>& modal,
                         const std::vector<std::optional<std::uint32_t>>& cutoff, const std::filesystem::path& path) {
  std::vector<Record> records;
  records.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    records.push_back({children[i].person_id, std::uint64_t{modal[i]}, optional_count(cutoff[i]),
                       max_posterior(posterior, i)});
  }
  return write_record_table(path, "korvane_cli::analysis::lca::AssignmentRow",
                            {"person_id", "assigned_class", "assigned_class_with_cutoff", "max_posterior_probability"},
                            records);
}

Status write_class_summary(const LcaModelFit& model, const std::vector<LcaChildFacts>& children,
                           const Matrix& posterior, const std::vector<std::uint32_t>& modal,
                           const std::vector<std::optional<std::uint32_t>>& cutoff, const std::filesystem::path& path) {
  const std::size_t n = children.size();
  std::vector<Record> records;
  for (std::size_t k = 0; k < model.pi.size(); ++k) {
    std::uint64_t assigned = 0, confident = 0, female = 0, male = 0, full = 0, emergency = 0;
    double posterior_sum = 0.0, birth_year_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (cutoff[i] && *cutoff[i] == k) ++confident;
      if (modal[i] != k) continue;
      ++assigned;
      posterior_sum += max_posterior(posterior, i);
      birth_year_sum += static_cast<double>(children[i].birth_year);
      female += children[i].sex == "female" ? 1 : 0;
      male += children[i].sex == "male" ? 1 : 0;
      full += children[i].full_followup_to_age6 ? 1 : 0;
      emergency += children[i].has_emergency_episode ? 1 : 0;
    }
    const double a = static_cast<double>(assigned);
    auto share = [&](std::uint64_t count) { return assigned == 0 ? 0.0 : static_cast<double>(count) / a; };
    records.push_back({std::uint64_t{k}, model.pi[k], assigned,
                       n == 0 ? 0.0 : a / static_cast<double>(n), confident,
                       assigned == 0 ? 0.0 : posterior_sum / a, share(female), share(male), share(full),
                       assigned == 0 ? RecordValue(std::monostate{}) : RecordValue(birth_year_sum / a),
                       share(emergency)});
  }
  return write_record_table(
      path, "korvane_cli::analysis::lca::ClassSummaryRow",
      {"class_index", "prevalence", "assigned_children", "assigned_share", "confident_assigned_children",
       "mean_max_posterior_probability", "female_share_assigned", "male_share_assigned",
       "full_followup_share_assigned", "mean_birth_year_assigned", "emergency_episode_share_assigned"},
      records);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> class_range(std::uint64_t k_min, std::uint64_t k_max,
                                                                   std::uint64_t n) {
  const std::uint64_t lower = std::max<std::uint64_t>(k_min, 2);
  if (n < 1 || n - 1 < lower) return std::nullopt;
  const std::uint64_t upper = std::min<std::uint64_t>(n - 1, std::max(k_max, lower));
  // Class counts above the 32-bit range cannot be fitted; the settings check refuses them first.
  if (upper > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(lower), static_cast<std::uint32_t>(upper)};
}

bool posteriors_fit(std::uint64_t children, std::uint64_t classes, std::uint64_t restarts, std::uint64_t workers) {
  constexpr std::uint64_t kMaxPosteriorBytes = std::uint64_t{8} << 30;
  const std::uint64_t at_once = std::max<std::uint64_t>(1, std::min(restarts, workers + 1));
  if (classes == 0) return true;
  return children <= kMaxPosteriorBytes / 8 / classes / at_once;
}

std::optional<SelectedModel> select_model(const std::vector<LcaModelFit>& fits, const LcaData& data,
                                          std::uint32_t replication_target) {
  LcaDiagnosticThresholds thresholds;
  thresholds.ll_replication_target = replication_target;
  std::optional<SelectedModel> admissible;
  const LcaModelFit* best_any = nullptr;
  for (const auto& fit : fits) {
    if (!fit.converged) continue;
    if (!best_any || total_order_key(fit.statistics.bic) < total_order_key(best_any->statistics.bic)) {
      best_any = &fit;
    }
    auto diagnostics = diagnostics::run_diagnostics(fit, data, thresholds);
    const bool ok = diagnostics.small_classes.empty() && !diagnostics.salsa_effect && !diagnostics.ll_not_replicated;
    if (!ok) continue;
    if (!admissible || total_order_key(fit.statistics.bic) < total_order_key(admissible->fit.statistics.bic)) {
      admissible = SelectedModel{fit, std::move(diagnostics)};
    }
  }
  if (admissible) return admissible;
  if (!best_any) return std::nullopt;
  return SelectedModel{*best_any, diagnostics::run_diagnostics(*best_any, data, thresholds)};
}

}  // namespace korvane::lca
