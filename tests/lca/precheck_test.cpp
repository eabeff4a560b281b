#include "lca/method/precheck.h"

#include <gtest/gtest.h>

#include "lca_fixtures.h"

namespace korvane::lca {
namespace {

using testing::make_data;

// n rows with the given column patterns repeated; -1 = missing.
LcaData rows_of(const std::vector<std::vector<int>>& pattern, std::size_t copies) {
  std::vector<std::vector<int>> rows;
  for (std::size_t c = 0; c < copies; ++c) rows.insert(rows.end(), pattern.begin(), pattern.end());
  return make_data(rows);
}

TEST(Precheck, SmallSampleBoundary) {
  const std::vector<std::vector<int>> pattern = {{1, 0}, {0, 1}, {1, 1}};
  EXPECT_TRUE(precheck::precheck_indicators({}, rows_of(pattern, 99)).small_sample_warning.has_value());   // 297
  const auto big = precheck::precheck_indicators({}, rows_of(pattern, 100));                               // 300
  EXPECT_FALSE(big.small_sample_warning.has_value());
  EXPECT_EQ(big.n, 300u);
  EXPECT_EQ(*precheck::precheck_indicators({}, rows_of({{1, 0}, {0, 1}}, 1)).small_sample_warning,
            "N < 300: BIC and LMR tests have reduced accuracy. Consider Monte Carlo power simulation before "
            "interpreting class number selection.");
}

TEST(Precheck, MissingnessAndPrevalenceThresholdsAreStrict) {
  // 10 rows: x0 missing 2 of 10 (0.2, not reported), x1 missing 3 of 10 (reported);
  // x2 prevalence 0.1 exactly (not reported), x3 prevalence 0.0 (reported), x4 0.9 (never).
  std::vector<std::vector<int>> rows(10, std::vector<int>{1, 1, 0, 0, 1});
  rows[0][0] = rows[1][0] = -1;
  rows[0][1] = rows[1][1] = rows[2][1] = -1;
  rows[5][2] = 1;
  rows[6][4] = 0;
  const auto report = precheck::precheck_indicators({0.5, 0.1, 0.2}, make_data(rows));
  ASSERT_EQ(report.high_missingness.size(), 1u);
  EXPECT_EQ(report.high_missingness[0], (PrecheckMissingness{"x1", 0.3}));
  ASSERT_EQ(report.low_prevalence.size(), 1u);
  EXPECT_EQ(report.low_prevalence[0], (PrecheckPrevalence{"x3", 0.0}));
}

TEST(Precheck, PairwiseCorrelations) {
  // x0, x1 identical; x2 the complement of x0; x3 constant; x4 observed with x0 only once.
  const std::vector<std::vector<int>> rows = {
      {1, 1, 0, 1, 1}, {0, 0, 1, 1, -1}, {1, 1, 0, 1, -1}, {0, 0, 1, 1, -1}, {1, 1, 0, 1, -1}, {0, 0, 1, 1, -1}};
  const auto report = precheck::precheck_indicators({0.5, 0.0, 1.0}, make_data(rows));
  ASSERT_EQ(report.high_correlation.size(), 3u);
  EXPECT_EQ(report.high_correlation[0], (PrecheckCorrelation{"x0", "x1", 1.0}));
  EXPECT_EQ(report.high_correlation[1], (PrecheckCorrelation{"x0", "x2", -1.0}));
  EXPECT_EQ(report.high_correlation[2], (PrecheckCorrelation{"x1", "x2", -1.0}));
}

TEST(Precheck, CorrelationOfExactlyTheThresholdIsNotReported) {
  // r = 0.5 exactly: x = (1,1,0,0), y = (1,0,0,0)... use a 4x table with r = 0.5.
  // Pairs (1,1) x1, (1,0) x1, (0,0) x2: r = (4*1 - 2*1) / sqrt((4*2-4)*(4*1-1)) = 2/sqrt(12) ~ 0.577.
  // Pairs (1,1) x1, (1,0) x2, (0,0) x3... r = (6*1 - 3*1)/sqrt((6*3-9)*(6*1-1)) = 3/sqrt(45) ~ 0.447.
  // A symmetric table gives r = 0.5: (1,1) x3, (0,0) x3, (1,0) x1, (0,1) x1.
  std::vector<std::vector<int>> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({1, 1});
  for (int i = 0; i < 3; ++i) rows.push_back({0, 0});
  rows.push_back({1, 0});
  rows.push_back({0, 1});
  const LcaData data = make_data(rows);
  EXPECT_TRUE(precheck::precheck_indicators({0.5, 0.0, 1.0}, data).high_correlation.empty());
  EXPECT_EQ(precheck::precheck_indicators({0.49, 0.0, 1.0}, data).high_correlation.at(0).correlation, 0.5);
}

}  // namespace
}  // namespace korvane::lca
