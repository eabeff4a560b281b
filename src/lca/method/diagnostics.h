// Diagnostics of a fitted model: small classes, the salsa effect (Kendall's W
// of the classes' rankings over the indicators), replication of the maximum,
// and strongly correlated indicator pairs within classes. Measures only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lca/method/data.h"
#include "lca/method/fit.h"

namespace korvane::lca {

struct LcaDiagnosticThresholds {
  double small_class_k2 = 0.15;
  double small_class = 0.10;
  double salsa_w = 0.85;
  std::uint32_t ll_replication_target = 20;
  double dependence_r = 0.5;
  bool operator==(const LcaDiagnosticThresholds&) const = default;
};

struct SmallClassWarning {
  std::string message;
  std::uint32_t class_index = 0;
  double prevalence = 0.0;
  double threshold = 0.0;
  bool operator==(const SmallClassWarning&) const = default;
};

struct DependencePair {
  std::string variable_a;
  std::string variable_b;
  std::uint32_t class_index = 0;
  double correlation = 0.0;
  bool operator==(const DependencePair&) const = default;
};

struct LcaDiagnostics {
  std::vector<SmallClassWarning> small_classes;
  std::vector<DependencePair> dependence_pairs;
  std::uint32_t replications = 0;
  std::uint32_t replication_target = 0;
  LcaDiagnosticThresholds thresholds;
  bool salsa_effect = false;
  bool ll_not_replicated = false;
};

namespace diagnostics {

LcaDiagnostics run_diagnostics(const LcaModelFit& model, const LcaData& data,
                               const LcaDiagnosticThresholds& thresholds);

// Kendall's-W test of the salsa effect over rho (K x P): true when W > salsa_w.
bool salsa_effect(const Matrix& rho, double salsa_w);

}  // namespace diagnostics
}  // namespace korvane::lca
