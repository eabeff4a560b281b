#include "lca/method/fit.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>

#include "lca/method/init.h"
#include "lca_fixtures.h"

namespace korvane::lca {
namespace {

using testing::make_data;
using testing::simulate_rows;

LcaRestartResult restart_with(double ll, double pi0 = 0.5) {
  LcaRestartResult r;
  r.pi = {pi0, 1.0 - pi0};
  r.rho = Matrix(2, 1);
  r.rho(0, 0) = 0.2;
  r.rho(1, 0) = 0.7;
  r.log_likelihood = ll;
  r.converged = true;
  return r;
}

TEST(ChooseBest, ScanInRestartOrderWithTolerance) {
  struct Case {
    const char* label;
    std::vector<double> lls;  // NaN: degenerate restart
    double best;
    std::uint32_t replications;
    double best_pi0;  // pi0 of the winning restart tells which one won
  };
  const double D = std::nan("");
  const std::vector<Case> cases = {
      {"documented example", {-1010, -1000, -1000.0000001, -1010}, -1000, 2, 0.51},
      {"better by less than tol counts but does not replace", {-1000, -999.9999995}, -1000, 2, 0.50},
      {"better by more than tol restarts the count", {-1000, -1000, -999}, -999, 1, 0.52},
      {"degenerate restarts change nothing", {D, -1000, D, -1000, D}, -1000, 2, 0.51},
  };
  for (const auto& c : cases) {
    std::vector<LcaResult<LcaRestartResult>> slots;
    for (std::size_t r = 0; r < c.lls.size(); ++r) {
      if (std::isnan(c.lls[r])) slots.push_back(std::unexpected(LcaError::numerical_instability("Empty class detected")));
      else slots.push_back(restart_with(c.lls[r], 0.5 + 0.01 * static_cast<double>(r)));
    }
    auto best = fit::choose_best(std::move(slots), 1e-6).value();
    EXPECT_EQ(best.result.log_likelihood, c.best) << c.label;
    EXPECT_EQ(best.replications, c.replications) << c.label;
    EXPECT_DOUBLE_EQ(best.result.pi[0], c.best_pi0) << c.label;
  }
  auto none = fit::choose_best({}, 1e-6);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "numerical instability: All restarts produced degenerate results");
  std::vector<LcaResult<LcaRestartResult>> other;
  other.push_back(std::unexpected(LcaError::invalid_data("boom")));
  EXPECT_EQ(fit::choose_best(std::move(other), 1e-6).error().kind, LcaErrorKind::InvalidData);
}

TEST(CanonicalOrder, PrevalenceThenFirstIndicator) {
  std::vector<double> pi = {0.3, 0.7};
  Matrix rho(2, 2);
  rho(0, 0) = 0.1;
  rho(1, 0) = 0.9;
  fit::canonical_order(pi, rho);
  EXPECT_EQ(pi, (std::vector<double>{0.7, 0.3}));
  EXPECT_EQ(rho(0, 0), 0.9);
  std::vector<double> tied = {0.25, 0.25, 0.5};
  Matrix r2(3, 1);
  r2(0, 0) = 0.2;
  r2(1, 0) = 0.8;
  r2(2, 0) = 0.5;
  fit::canonical_order(tied, r2);
  EXPECT_EQ(r2(0, 0), 0.5);
  EXPECT_EQ(r2(1, 0), 0.8);
  EXPECT_EQ(r2(2, 0), 0.2);
}

LcaData sample_data(std::size_t n = 400) {
  return make_data(simulate_rows(n, {0.5, 0.3, 0.2},
                                 {{0.9, 0.8, 0.85, 0.2, 0.1, 0.3},
                                  {0.1, 0.2, 0.15, 0.9, 0.8, 0.7},
                                  {0.8, 0.9, 0.1, 0.1, 0.9, 0.5}},
                                 0.05, 21));
}

LcaFitOptions quick_options() {
  LcaFitOptions o;
  o.seed = 42;
  o.max_iter = 300;
  o.tol = 1e-6;
  o.n_restarts = 12;
  return o;
}

TEST(FitClassRange, RangeEdgesAndErrors) {
  const LcaData data = make_data({{1, 0}, {0, 1}, {1, 1}});
  const LcaFitOptions o = quick_options();
  EXPECT_TRUE(fit::fit_class_range(data, 3, 2, o).value().empty());
  EXPECT_EQ(fit::fit_class_range(data, 2, 2, o).value().size(), 1u);
  struct Bad {
    std::uint32_t lo, hi, reported;
  };
  for (const Bad& b : {Bad{0, 2, 0}, Bad{0, 0, 0}}) {
    auto r = fit::fit_class_range(data, b.lo, b.hi, o);
    ASSERT_FALSE(r) << b.lo << ".." << b.hi;
    EXPECT_EQ(r.error(), LcaError::invalid_class_count(b.reported));
  }
  // Above the number of individuals: the message says so (not "must be >= 1").
  for (const Bad& b : {Bad{2, 4, 4}, Bad{4, 4, 4}}) {
    auto r = fit::fit_class_range(data, b.lo, b.hi, o);
    ASSERT_FALSE(r) << b.lo << ".." << b.hi;
    EXPECT_EQ(r.error(), LcaError::too_many_classes(b.reported, 3));
    EXPECT_EQ(r.error().display(), "n_classes must be at most the number of individuals (3), got " +
                                       std::to_string(b.reported));
  }
  LcaFitOptions none = o;
  none.n_restarts = 0;
  EXPECT_EQ(fit::fit_class_range(data, 1, 1, none).error().display(),
            "numerical instability: All restarts produced degenerate results");
  EXPECT_EQ(init::run_restart(1, data, o, 4, 0).error(), LcaError::too_many_classes(4, 3));
}

// Settings no machine can run are refused before anything is allocated, with
// a message naming the setting, whoever calls the method.
TEST(FitClassRange, SettingsBeyondMemoryOrMeaningAreErrors) {
  const LcaData data = make_data({{1, 0}, {0, 1}, {1, 1}});
  LcaFitOptions o = quick_options();
  o.n_restarts = 4294967295u;
  auto restarts = fit::fit_class_range(data, 2, 2, o);
  ASSERT_FALSE(restarts);
  EXPECT_EQ(restarts.error().display().rfind("invalid data: n_restarts 4294967295 needs about ", 0), 0u)
      << restarts.error().display();

  // Half a billion individuals by a class count near it: the posteriors alone
  // pass any machine's memory.
  LcaData wide;
  wide.n_individuals = 500'000'000;
  wide.n_items = 2;
  auto classes = fit::fit_class_range(wide, 400'000'000, 400'000'000, quick_options());
  ASSERT_FALSE(classes);
  EXPECT_EQ(classes.error().display().rfind("invalid data: n_classes 400000000 needs about ", 0), 0u)
      << classes.error().display();

  for (double tol : {std::nan(""), -1.0, std::numeric_limits<double>::infinity()}) {
    LcaFitOptions bad = quick_options();
    bad.tol = tol;
    auto r = fit::fit_class_range(data, 2, 2, bad);
    ASSERT_FALSE(r) << tol;
    EXPECT_EQ(r.error().display().rfind("invalid data: tol must be a finite number >= 0, got ", 0), 0u);
  }
}

TEST(FitClassRange, OneClassReplicatesEveryRestart) {
  const LcaData data = sample_data(100);
  auto fits = fit::fit_class_range(data, 1, 1, quick_options()).value();
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].replications, 12u);
  EXPECT_EQ(fits[0].iterations, 1u);
  EXPECT_TRUE(fits[0].converged);
  EXPECT_EQ(fits[0].statistics.entropy, 0.0);
  EXPECT_EQ(fits[0].statistics.purity, 1.0);
}

TEST(FitClassRange, StatisticsAndCopies) {
  LcaData data = sample_data(500);
  data.ids = std::vector<std::string>(500, "p");
  auto fits = fit::fit_class_range(data, 3, 3, quick_options()).value();
  const LcaModelFit& m = fits[0];
  EXPECT_EQ(m.statistics.n_params, 3u + 3u * 6u - 1u);
  EXPECT_EQ(m.statistics.n, 500u);
  const double p = 20.0;
  EXPECT_EQ(m.statistics.aic, 2 * p - 2 * m.log_likelihood);
  EXPECT_EQ(m.statistics.bic, p * std::log(500.0) - 2 * m.log_likelihood);
  EXPECT_EQ(m.statistics.sabic, p * std::log(502.0 / 24.0) - 2 * m.log_likelihood);
  EXPECT_EQ(m.item_names, data.item_names);
  EXPECT_EQ(m.ids, data.ids);
  EXPECT_GE(m.pi[0], m.pi[1]);
  EXPECT_GE(m.pi[1], m.pi[2]);
  EXPECT_GT(m.statistics.entropy, 0.0);
  EXPECT_LT(m.statistics.entropy, std::log(3.0));
}

TEST(FitStatistics, UniformPosteriorsGiveLogKEntropyAndNoPurity) {
  const LcaData data = sample_data(50);
  LcaModelFit m;
  m.pi = {0.5, 0.5};
  m.rho = Matrix(2, data.n_items);
  for (std::size_t j = 0; j < data.n_items; ++j) m.rho(0, j) = m.rho(1, j) = 0.4;
  const LcaFitStatistics s = fit::fit_statistics(m, data);
  EXPECT_NEAR(s.entropy, std::log(2.0), 1e-15);
  EXPECT_EQ(s.purity, 0.0);
  EXPECT_EQ(fit::fit_statistics(m, data).n_params, 2u * 6u + 1u);
}

void expect_same_fits(const std::vector<LcaModelFit>& a, const std::vector<LcaModelFit>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].n_classes, b[i].n_classes);
    EXPECT_EQ(a[i].pi, b[i].pi);
    EXPECT_EQ(a[i].rho, b[i].rho);
    EXPECT_EQ(a[i].log_likelihood, b[i].log_likelihood);
    EXPECT_EQ(a[i].iterations, b[i].iterations);
    EXPECT_EQ(a[i].replications, b[i].replications);
    EXPECT_EQ(a[i].converged, b[i].converged);
    EXPECT_EQ(a[i].statistics.bic, b[i].statistics.bic);
    EXPECT_EQ(a[i].statistics.entropy, b[i].statistics.entropy);
  }
}

TEST(FitClassRange, SameResultsOnOneAndEightThreads) {
  const LcaData data = sample_data(600);
  LcaFitOptions o = quick_options();
  o.n_restarts = 24;
  std::vector<LcaModelFit> one, eight;
  tbb::task_arena(1).execute([&] { one = fit::fit_class_range(data, 2, 4, o).value(); });
  tbb::task_arena(8).execute([&] { eight = fit::fit_class_range(data, 2, 4, o).value(); });
  expect_same_fits(one, eight);
}

TEST(FitClassRange, SeededModelDoesNotDependOnTheRange) {
  const LcaData data = sample_data(300);
  const LcaFitOptions o = quick_options();
  auto a = fit::fit_class_range(data, 2, 3, o).value();
  auto b = fit::fit_class_range(data, 3, 5, o).value();
  expect_same_fits({a[1]}, {b[0]});
}

TEST(Restarts, SameSeedSameResultAndSeedWraps) {
  const LcaData data = sample_data(200);
  const LcaFitOptions o = quick_options();
  auto a = init::run_restart(5, data, o, 3, 2).value();
  auto b = init::run_restart(4, data, o, 3, 3).value();  // 4 + 3 = 5 + 2
  EXPECT_EQ(a.pi, b.pi);
  EXPECT_EQ(a.log_likelihood, b.log_likelihood);
  // Restart 1 of base 2^64 - 1 uses seed 0, the same as restart 2 of base 2^64 - 2.
  auto w1 = init::run_restart(~0ull, data, o, 2, 1).value();
  auto w2 = init::run_restart(~0ull - 1, data, o, 2, 2).value();
  EXPECT_EQ(w1.rho, w2.rho);
  auto start = init::random_start(2, data.n_items, 0);
  auto direct = em::run_em(data, 2, start.pi, start.rho, o.max_iter, o.tol).value();
  EXPECT_EQ(direct.rho, w1.rho);
}

TEST(RandomStart, RangesOfStartingValues) {
  for (std::uint64_t seed : {0ull, 1ull, 42ull}) {
    const LcaStart s = init::random_start(4, 7, seed);
    double sum = 0.0;
    for (double v : s.pi) {
      EXPECT_GT(v, 0.1 / 4);
      sum += v;
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
    for (std::size_t c = 0; c < 4; ++c)
      for (std::size_t j = 0; j < 7; ++j) {
        EXPECT_GT(s.rho(c, j), 0.0);
        EXPECT_LT(s.rho(c, j), 1.0);
      }
  }
}

TEST(KModes, MajorityTiesAndEmptyClasses) {
  // Four identical-ish rows: whatever the order, every row matches mode 0 or
  // ties and goes to the lower mode; identical rows put the later mode empty.
  const LcaData same = make_data({{1, 0, 1}, {1, 0, 1}, {1, 0, 1}});
  const ObservedCells cells = ObservedCells::from(same);
  ChaCha12Rng rng = ChaCha12Rng::from_seed(3);
  const LcaStart s = init::kmodes_start(same, cells, 2, rng);
  EXPECT_EQ(s.pi[0], 4.0 / 5.0);  // (3 + 1) / (3 + 2)
  EXPECT_EQ(s.pi[1], 1.0 / 5.0);
  EXPECT_EQ(s.rho(0, 0), (3.0 + 0.01) / (3.0 + 0.02));
  EXPECT_EQ(s.rho(1, 0), 0.5);
  EXPECT_EQ(s.rho(1, 2), 0.5);

  // Two ones among four observed cells is not a majority: the mode bit becomes 0,
  // so the rho of that indicator follows the counts (2 + 0.01) / (4 + 0.02).
  const LcaData half = make_data({{1, 1}, {1, 1}, {0, 1}, {0, 1}});
  const ObservedCells hc = ObservedCells::from(half);
  ChaCha12Rng rng2 = ChaCha12Rng::from_seed(8);
  const LcaStart h = init::kmodes_start(half, hc, 1, rng2);
  EXPECT_EQ(h.rho(0, 0), (2.0 + 0.01) / (4.0 + 0.02));
  EXPECT_EQ(h.pi[0], 5.0 / 5.0);
}

}  // namespace
}  // namespace korvane::lca
