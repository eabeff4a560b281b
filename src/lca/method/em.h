// Expectation-maximisation for the latent class model with K classes: the
// E-step, the EM iterations from given starting values, and the closed-form
// one-class model.
#pragma once

#include <cstdint>
#include <vector>

#include "lca/method/data.h"
#include "lca/method/error.h"
#include "lca/method/matrix.h"

namespace korvane::lca {

// The outcome of one EM run.
struct LcaRestartResult {
  std::vector<double> pi;
  Matrix rho;  // K x P
  double log_likelihood = 0.0;
  std::uint32_t iterations = 0;
  bool converged = false;
};

// The observed cells of every row, packed for the EM passes: row i's cells are
// codes[offsets[i] .. offsets[i + 1]), each 2 * j + value, indicators ascending.
// Built once per data set and shared read-only by concurrent runs.
struct ObservedCells {
  std::size_t n_rows = 0;
  std::size_t n_items = 0;
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> codes;

  static ObservedCells from(const LcaData& data);
};

namespace em {

// Fills `posterior` (N x K, resized when its shape differs) and returns the
// total log-likelihood of `pi` and `rho`.
double e_step(const LcaData& data, const std::vector<double>& pi, const Matrix& rho, Matrix& posterior);

// EM iterations from the starting values, which become the returned parameters.
// Fails with NumericalInstability ("Empty class detected", "NaN log-likelihood
// in E-step"); a class count of 0 fails with InvalidClassCount.
LcaResult<LcaRestartResult> run_em(const LcaData& data, std::uint32_t k, std::vector<double> pi, Matrix rho,
                                   std::uint32_t max_iter, double tol);
// The same over cells packed once by the caller.
LcaResult<LcaRestartResult> run_em(const LcaData& data, const ObservedCells& cells, std::uint32_t k,
                                   std::vector<double> pi, Matrix rho, std::uint32_t max_iter, double tol);

// The one-class model in closed form.
LcaRestartResult fit_single_class(const LcaData& data);

// Posterior class-membership probabilities of `pi` and `rho` (N x K), no total.
Matrix posterior(const LcaData& data, const std::vector<double>& pi, const Matrix& rho);

}  // namespace em
}  // namespace korvane::lca
