// Checks of the indicator matrix before any fit: often-missing and rare
// indicators, strongly correlated pairs, small samples. Reports only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lca/method/data.h"

namespace korvane::lca {

struct LcaPrecheckThresholds {
  double correlation = 0.5;
  double prevalence = 0.1;
  double missingness = 0.2;
};

struct PrecheckCorrelation {
  std::string variable_a;
  std::string variable_b;
  double correlation = 0.0;
  bool operator==(const PrecheckCorrelation&) const = default;
};
struct PrecheckPrevalence {
  std::string variable;
  double prevalence = 0.0;
  bool operator==(const PrecheckPrevalence&) const = default;
};
struct PrecheckMissingness {
  std::string variable;
  double missing_share = 0.0;
  bool operator==(const PrecheckMissingness&) const = default;
};

struct LcaPrecheckReport {
  std::vector<PrecheckCorrelation> high_correlation;
  std::vector<PrecheckPrevalence> low_prevalence;
  std::vector<PrecheckMissingness> high_missingness;
  std::optional<std::string> small_sample_warning;
  std::uint64_t n = 0;
};

inline constexpr const char* kSmallSampleWarning =
    "N < 300: BIC and LMR tests have reduced accuracy. Consider Monte Carlo power simulation before "
    "interpreting class number selection.";

namespace precheck {

LcaPrecheckReport precheck_indicators(const LcaPrecheckThresholds& thresholds, const LcaData& data);

}  // namespace precheck
}  // namespace korvane::lca
