// Fitting a range of class counts: parallel restarts per K, the best restart
// within a tolerance and its replication count, canonical class order, and the
// fit statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lca/method/data.h"
#include "lca/method/em.h"
#include "lca/method/error.h"
#include "lca/method/matrix.h"
#include "lca/method/options.h"

namespace korvane::lca {

struct LcaFitStatistics {
  std::uint32_t k = 0;
  double log_likelihood = 0.0;
  std::uint64_t n_params = 0;  // (K - 1) + K * P
  std::uint64_t n = 0;
  double aic = 0.0;
  double bic = 0.0;
  double sabic = 0.0;
  double entropy = 0.0;  // mean posterior entropy, nats
  double purity = 0.0;   // share of largest posteriors above 0.7
  std::uint32_t replications = 0;
  bool converged = false;
};

struct LcaModelFit {
  std::uint32_t n_classes = 0;
  LcaFitStatistics statistics;
  std::vector<double> pi;  // canonical order: largest prevalence first
  Matrix rho;              // K x P, rows in the same order
  std::vector<std::string> item_names;
  std::optional<std::vector<std::string>> ids;
  double log_likelihood = 0.0;
  std::uint32_t iterations = 0;
  std::uint32_t replications = 0;
  bool converged = false;
};

namespace fit {

// Models for K = k_lo .. k_hi in ascending order; empty when k_lo > k_hi. A
// class count of 0 or above N fails with InvalidClassCount; a class count whose
// restarts are all degenerate fails the whole call with NumericalInstability.
LcaResult<std::vector<LcaModelFit>> fit_class_range(const LcaData& data, std::uint32_t k_lo, std::uint32_t k_hi,
                                                    const LcaFitOptions& options);

LcaFitStatistics fit_statistics(const LcaModelFit& model, const LcaData& data);

// N x K posterior class-membership probabilities of the model over the data.
Matrix posterior_probabilities(const LcaModelFit& model, const LcaData& data);

// Sorts classes by prevalence, largest first, then by the first indicator's
// probability, largest first (stable); pi and the rows of rho move together.
void canonical_order(std::vector<double>& pi, Matrix& rho);

// The best of one class count's restart results, scanned in restart order.
struct BestRestart {
  LcaRestartResult result;
  std::uint32_t replications = 0;
};
// Degenerate restarts (NumericalInstability) are skipped, any other error is
// returned; none usable gives "All restarts produced degenerate results".
// Each usable result is put in canonical order before it is compared.
LcaResult<BestRestart> choose_best(std::vector<LcaResult<LcaRestartResult>> results, double tol);

}  // namespace fit
}  // namespace korvane::lca
