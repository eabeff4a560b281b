#include "lca/method/em.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "lca/method/init.h"
#include "lca_fixtures.h"

namespace korvane::lca {
namespace {

using testing::make_data;
using testing::simulate_rows;

// The E-step written out plainly, row by row in the documented order.
double reference_e_step(const LcaData& data, const std::vector<double>& pi, const Matrix& rho, Matrix& post) {
  const std::size_t k = pi.size();
  post = Matrix(data.n_individuals, k);
  double total = 0.0;
  for (std::size_t i = 0; i < data.n_individuals; ++i) {
    std::vector<double> l(k);
    for (std::size_t c = 0; c < k; ++c) {
      l[c] = std::log(pi[c]);
      for (std::size_t j = 0; j < data.n_items; ++j) {
        if (data.is_missing(i, j)) continue;
        l[c] += data.value(i, j) == 1 ? std::log(rho(c, j)) : std::log(1.0 - rho(c, j));
      }
    }
    double m = -std::numeric_limits<double>::infinity();
    for (double v : l) if (v > m) m = v;
    double s = 0.0;
    for (double v : l) s += std::exp(v - m);
    const double li = m + std::log(s);
    for (std::size_t c = 0; c < k; ++c) post(i, c) = std::exp(l[c] - li);
    total += li;
  }
  return total;
}

LcaData simulated(std::size_t n, double missing, std::uint64_t seed) {
  return make_data(simulate_rows(n, {0.6, 0.4}, {{0.9, 0.8, 0.7, 0.2, 0.1}, {0.2, 0.1, 0.3, 0.8, 0.9}}, missing, seed));
}

TEST(EStep, MatchesThePlainComputationBitForBit) {
  const LcaData data = simulated(300, 0.1, 3);
  for (std::uint32_t k : {2u, 3u, 5u, 9u}) {
    const LcaStart start = init::random_start(k, data.n_items, 11 + k);
    Matrix expected, got;
    const double ref = reference_e_step(data, start.pi, start.rho, expected);
    EXPECT_EQ(em::e_step(data, start.pi, start.rho, got), ref) << k;
    EXPECT_EQ(got, expected) << k;
    EXPECT_EQ(em::posterior(data, start.pi, start.rho), expected) << k;
  }
}

TEST(EStep, AllMissingRowContributesLogSumOfPi) {
  const LcaData data = make_data({{1, 0, 1}, {-1, -1, -1}, {0, 0, 1}});
  const std::vector<double> pi = {0.25, 0.75};
  Matrix rho(2, 3);
  for (std::size_t j = 0; j < 3; ++j) {
    rho(0, j) = 0.3;
    rho(1, j) = 0.8;
  }
  Matrix post;
  const double with_row = em::e_step(data, pi, rho, post);
  EXPECT_DOUBLE_EQ(post(1, 0), 0.25);
  EXPECT_DOUBLE_EQ(post(1, 1), 0.75);
  const LcaData without = make_data({{1, 0, 1}, {0, 0, 1}});
  Matrix post2;
  EXPECT_NEAR(em::e_step(without, pi, rho, post2), with_row, 1e-12);  // ln(0.25 + 0.75) = 0
}

TEST(RunEm, OneClassIsClosedForm) {
  // Indicator prevalences 0.5, 0 (clamped to 1e-8), 1 (clamped to 0.99999999), 2/3 with a missing cell.
  const LcaData data = make_data({{1, 0, 1, 1}, {0, 0, 1, -1}, {1, 0, 1, 0}, {0, 0, 1, 1}});
  const LcaRestartResult r = em::fit_single_class(data);
  EXPECT_EQ(r.pi, std::vector<double>{1.0});
  EXPECT_EQ(r.rho(0, 0), 0.5);
  EXPECT_EQ(r.rho(0, 1), 1e-8);
  EXPECT_EQ(r.rho(0, 2), 0.99999999);
  EXPECT_EQ(r.rho(0, 3), 2.0 / 3.0);
  double expected = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (data.is_missing(i, j)) continue;
      row += data.value(i, j) ? std::log(r.rho(0, j)) : std::log(1.0 - r.rho(0, j));
    }
    expected += row;
  }
  EXPECT_EQ(r.log_likelihood, expected);
  EXPECT_NEAR(r.log_likelihood, 4 * std::log(0.5) + 2 * std::log(2.0 / 3.0) + std::log(1.0 / 3.0), 1e-6);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 1u);
  // K = 1 ignores the starting values.
  auto via_em = em::run_em(data, 1, {0.3}, Matrix(1, 4), 0, 1e-6).value();
  EXPECT_EQ(via_em.rho, r.rho);
  EXPECT_EQ(via_em.log_likelihood, r.log_likelihood);
}

TEST(RunEm, IterationLimits) {
  const LcaData data = simulated(200, 0.0, 5);
  const LcaStart start = init::random_start(2, data.n_items, 9);
  auto zero = em::run_em(data, 2, start.pi, start.rho, 0, 1e-6).value();
  EXPECT_EQ(zero.pi, start.pi);
  EXPECT_EQ(zero.rho, start.rho);
  EXPECT_EQ(zero.log_likelihood, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(zero.iterations, 0u);
  EXPECT_FALSE(zero.converged);

  auto one = em::run_em(data, 2, start.pi, start.rho, 1, 1e-6).value();
  Matrix post;
  EXPECT_EQ(one.log_likelihood, em::e_step(data, start.pi, start.rho, post));
  EXPECT_EQ(one.iterations, 1u);
  EXPECT_FALSE(one.converged);
  // The returned parameters are those of the M-step after that E-step.
  double s0 = 0.0;
  for (std::size_t i = 0; i < data.n_individuals; ++i) s0 += post(i, 0);
  EXPECT_EQ(one.pi[0], s0 / 200.0);

  auto full = em::run_em(data, 2, start.pi, start.rho, 1000, 1e-9).value();
  EXPECT_TRUE(full.converged);
  EXPECT_GT(full.iterations, 2u);
  EXPECT_GE(full.log_likelihood, one.log_likelihood);
}

TEST(RunEm, MStepSmoothingAndEmptyClass) {
  // Indicator x1 is missing for everybody in rows assigned to class 1 by a
  // one-hot start; class-1 rows all have x0 = 1.
  const LcaData data = make_data({{0, 0}, {0, 1}, {0, 0}, {1, -1}, {1, -1}});
  std::vector<double> pi = {0.5, 0.5};
  Matrix rho(2, 2);
  rho(0, 0) = 1e-300;  // class 0 explains only x0 = 0
  rho(1, 0) = 1.0 - 1e-16;
  rho(0, 1) = 0.5;
  rho(1, 1) = 0.5;
  auto r = em::run_em(data, 2, pi, rho, 1, 1e-6).value();
  EXPECT_NEAR(r.rho(1, 0), (1e-8 + 2.0) / (2e-8 + 2.0), 1e-15);
  EXPECT_NEAR(r.rho(1, 1), 0.5, 1e-8);  // no observed weight in class 1: (1e-8 + ~0) / (2e-8 + ~0)

  // A class that attracts no posterior weight is empty.
  Matrix dead(2, 2);
  dead(0, 0) = 0.5;
  dead(0, 1) = 0.5;
  dead(1, 0) = 0.5;
  dead(1, 1) = 0.5;
  auto empty = em::run_em(data, 2, {1.0, 1e-300}, dead, 50, 1e-6);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "numerical instability: Empty class detected");

  auto nan = em::run_em(data, 2, {std::nan(""), 0.5}, dead, 50, 1e-6);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().display(), "numerical instability: NaN log-likelihood in E-step");

  EXPECT_EQ(em::run_em(data, 0, {}, Matrix(), 50, 1e-6).error().kind, LcaErrorKind::InvalidClassCount);
}

// Three indicators and two classes have as many free parameters (7) as the
// saturated multinomial of the eight patterns: the maximum equals sum n ln(n/N).
TEST(RunEm, JustIdentifiedModelReachesTheSaturatedLikelihood) {
  const auto rows = simulate_rows(4000, {0.65, 0.35}, {{0.85, 0.75, 0.8}, {0.2, 0.3, 0.15}}, 0.0, 17);
  const LcaData data = make_data(rows);
  std::map<std::vector<int>, double> counts;
  for (const auto& row : rows) counts[row] += 1.0;
  ASSERT_EQ(counts.size(), 8u);
  double saturated = 0.0;
  for (const auto& [pattern, n] : counts) saturated += n * std::log(n / 4000.0);

  double best = -std::numeric_limits<double>::infinity();
  LcaFitOptions options;
  options.max_iter = 200000;
  options.tol = 1e-15;
  for (std::uint32_t r = 0; r < 4; ++r) {
    auto res = init::run_restart(99, data, options, 2, r);
    if (res) best = std::max(best, res->log_likelihood);
  }
  EXPECT_NEAR(best, saturated, 1e-7 * std::fabs(saturated));
  EXPECT_LE(best, saturated + 1e-9 * std::fabs(saturated));
}

}  // namespace
}  // namespace korvane::lca
