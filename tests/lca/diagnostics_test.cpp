#include "lca/method/diagnostics.h"

#include <gtest/gtest.h>

#include "lca_fixtures.h"

namespace korvane::lca {
namespace {

using testing::make_data;

LcaModelFit model_of(std::vector<double> pi, const std::vector<std::vector<double>>& rho, std::uint32_t reps = 20) {
  LcaModelFit m;
  m.n_classes = static_cast<std::uint32_t>(pi.size());
  m.pi = std::move(pi);
  m.rho = Matrix(rho.size(), rho.front().size());
  for (std::size_t c = 0; c < rho.size(); ++c)
    for (std::size_t j = 0; j < rho[c].size(); ++j) m.rho(c, j) = rho[c][j];
  for (std::size_t j = 0; j < rho.front().size(); ++j) m.item_names.push_back("x" + std::to_string(j));
  m.replications = reps;
  return m;
}

const LcaData& small_data() {
  static const LcaData d = make_data({{1, 0, 1}, {0, 1, 0}, {1, 1, 0}});
  return d;
}

TEST(Diagnostics, SmallClasses) {
  const auto two = diagnostics::run_diagnostics(model_of({0.86, 0.14}, {{0.2, 0.5, 0.3}, {0.8, 0.1, 0.3}}),
                                                small_data(), {});
  ASSERT_EQ(two.small_classes.size(), 1u);
  EXPECT_EQ(two.small_classes[0], (SmallClassWarning{"Class 1 has prevalence 0.140 < threshold 0.150", 1, 0.14, 0.15}));
  const auto three = diagnostics::run_diagnostics(
      model_of({0.5, 0.36, 0.14}, {{0.2, 0.5, 0.3}, {0.8, 0.1, 0.3}, {0.5, 0.5, 0.5}}), small_data(), {});
  EXPECT_TRUE(three.small_classes.empty());
  const auto equal = diagnostics::run_diagnostics(
      model_of({0.5, 0.4, 0.1}, {{0.2, 0.5, 0.3}, {0.8, 0.1, 0.3}, {0.5, 0.5, 0.5}}), small_data(), {});
  EXPECT_TRUE(equal.small_classes.empty());
}

TEST(Diagnostics, SalsaEffect) {
  // Same order on every indicator: W = 1.
  Matrix parallel(3, 4);
  Matrix reversed(3, 2);
  for (std::size_t j = 0; j < 4; ++j) {
    parallel(0, j) = 0.9;
    parallel(1, j) = 0.5;
    parallel(2, j) = 0.1;
  }
  reversed(0, 0) = 0.9; reversed(1, 0) = 0.5; reversed(2, 0) = 0.1;
  reversed(0, 1) = 0.1; reversed(1, 1) = 0.5; reversed(2, 1) = 0.9;
  EXPECT_TRUE(diagnostics::salsa_effect(parallel, 0.85));
  EXPECT_FALSE(diagnostics::salsa_effect(parallel, 1.0));  // W = 1 is not above 1
  EXPECT_FALSE(diagnostics::salsa_effect(reversed, 0.0));  // R = (4, 4, 4), W = 0
  Matrix one(1, 3);
  EXPECT_FALSE(diagnostics::salsa_effect(one, -1.0));
  // Ties rank the lower class first: two classes equal on both indicators give
  // ranks (1, 2) twice, W = 1.
  Matrix tie(2, 2);
  tie(0, 0) = tie(1, 0) = tie(0, 1) = tie(1, 1) = 0.5;
  EXPECT_TRUE(diagnostics::salsa_effect(tie, 0.99));
}

TEST(Diagnostics, ReplicationTarget) {
  LcaDiagnosticThresholds t;
  t.ll_replication_target = 20;
  const auto low = diagnostics::run_diagnostics(model_of({0.6, 0.4}, {{0.2, 0.9, 0.3}, {0.8, 0.1, 0.5}}, 19), small_data(), t);
  EXPECT_TRUE(low.ll_not_replicated);
  EXPECT_EQ(low.replications, 19u);
  EXPECT_EQ(low.replication_target, 20u);
  EXPECT_EQ(low.thresholds, t);
  const auto ok = diagnostics::run_diagnostics(model_of({0.6, 0.4}, {{0.2, 0.9, 0.3}, {0.8, 0.1, 0.5}}, 20), small_data(), t);
  EXPECT_FALSE(ok.ll_not_replicated);
}

TEST(Diagnostics, WithinClassDependenceNeedsTenUnitsOfWeight) {
  // One class (posterior 1 for everybody): x0 and x1 identical, x2 constant.
  std::vector<std::vector<int>> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({i % 2, i % 2, 1});
  const LcaModelFit one = model_of({1.0}, {{0.5, 0.5, 0.99}});
  const auto enough = diagnostics::run_diagnostics(one, make_data(rows), {});
  ASSERT_EQ(enough.dependence_pairs.size(), 1u);
  EXPECT_EQ(enough.dependence_pairs[0], (DependencePair{"x0", "x1", 0, 1.0}));
  rows.pop_back();  // 9 rows: weight 9 < 10
  EXPECT_TRUE(diagnostics::run_diagnostics(one, make_data(rows), {}).dependence_pairs.empty());
}

}  // namespace
}  // namespace korvane::lca
