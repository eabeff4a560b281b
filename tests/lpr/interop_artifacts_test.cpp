// Writes every LPR artifact of the sample cache into the directory that
// KORVANE_LPR_INTEROP_DIR names, for the peer readers of
// artifacts_peers.mjs (DuckDB, hyparquet). Skipped without the variable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lpr/lpr_step.h"
#include "lpr_step_fixtures.h"

namespace korvane::lpr {
namespace {

TEST(LprInterop, WriteArtifacts) {
  const char* dir = std::getenv("KORVANE_LPR_INTEROP_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "KORVANE_LPR_INTEROP_DIR is not set";
  std::filesystem::remove_all(dir);
  const auto payload = testing::sample_payload();
  auto written = write_lpr_cache_artifacts(dir, &payload);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->files.size(), 6u);
  auto cost = write_cost_placeholder(dir, &payload);
  ASSERT_TRUE(cost) << cost.error().to_string();
  EXPECT_EQ(cost->files.size(), 1u);
}

}  // namespace
}  // namespace korvane::lpr
