// Writes every LPR artifact of the sample cache into the directory that
// KORVANE_LPR_INTEROP_DIR names, for the peer readers of
// artifacts_peers.mjs (DuckDB, hyparquet), and reads DuckDB's copies back.
// Skipped without the variables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr/lpr_step.h"
#include "lpr/lpr_unified_artifacts.h"
#include "lpr_artifact_fixtures.h"

namespace korvane::lpr {
namespace {

TEST(LprInterop, WriteArtifacts) {
  const char* dir = std::getenv("KORVANE_LPR_INTEROP_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "KORVANE_LPR_INTEROP_DIR is not set";
  std::filesystem::remove_all(dir);
  const auto payload = artifact_testing::sample_payload();
  auto written = write_lpr_cache_artifacts(dir, &payload);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->files.size(), 6u);
  auto cost = write_cost_placeholder(dir, &payload);
  ASSERT_TRUE(cost) << cost.error().to_string();
  EXPECT_EQ(cost->files.size(), 1u);
}

// The same artifacts as DuckDB wrote them again (artifacts_peers.mjs) read
// back by our readers into the sample cache's values.
TEST(LprInterop, ReadPeerArtifacts) {
  const char* dir = std::getenv("KORVANE_LPR_INTEROP_PEER_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "KORVANE_LPR_INTEROP_PEER_DIR is not set";
  if (!std::filesystem::exists(std::filesystem::path(dir) / "lpr")) GTEST_SKIP() << "no peer files";
  const auto payload = artifact_testing::sample_payload();
  EXPECT_EQ(read_unified_contacts(dir), payload.contacts);
  EXPECT_EQ(read_unified_episodes(dir), payload.episodes);
  EXPECT_EQ(read_lpr3_diagnoses(dir), payload.lpr3_diagnoses);
  EXPECT_EQ(read_lpr3_raw_contacts(dir), payload.lpr3_raw_contacts);
  EXPECT_EQ(read_lpr2_diagnoses_artifact(dir), payload.lpr2_diagnoses);
  EXPECT_EQ(read_lpr2_admission_index_artifact(dir), admission_index_rows(payload.lpr2_admission_index));
}

}  // namespace
}  // namespace korvane::lpr
