#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "artifacts/readme.h"
#include "support/test_files.h"

namespace korvane::artifacts {
namespace {

namespace fs = std::filesystem;

using korvane::test_support::slurp;

Result<ParquetFileSummary> fake_summary(const fs::path& path) {
  if (path.filename() == "broken.parquet") return fail("invalid parquet footer");
  ParquetFileSummary s;
  s.rows = 3;
  s.size_bytes = 1234;
  s.columns = {{"person_id", "string", false}, {"mother_id", "string", true}, {"sibling_count", "uint64", false}};
  return s;
}

using ReadmeTest = korvane::test_support::ScratchDirTest;

TEST_F(ReadmeTest, DirectoryAndRootTexts) {
  const std::vector<std::string> paths = {
      "core/relations_index.parquet", "core/relations_index.parquet", "core/README.txt",
      "diagnostics/population_qc.csv", "diagnostics/zz_notes.txt",     "handoff/dst/dst_export_check.csv",
      "hospital_drugs/x.csv",          "kvr/kvr_results.parquet",      "kvr\\birth_cohort_kvr_by_age6.csv",
      "cohort/README.txt",             "run_manifest.json",            "root_file.csv", "README.txt"};
  ASSERT_TRUE(write_output_readmes(dir_, paths, fake_summary));

  EXPECT_EQ(slurp(dir_ / "core/README.txt"),
            "# core\n\n"
            "This directory contains study outputs for the `core` stage family.\n\n"
            "## Parquet Artifacts\n\n"
            "### `relations_index.parquet`\n\n"
            "One row per child with resolved mother, father, and sibling-group links derived from the population "
            "relation tables.\n\n"
            "- Rows: `3`\n"
            "- File size: `1234` bytes\n"
            "- Columns:\n"
            "  - `person_id`: `string` required\n"
            "  - `mother_id`: `string` nullable\n"
            "  - `sibling_count`: `uint64` required\n"
            "\n");
  EXPECT_EQ(slurp(dir_ / "diagnostics/README.txt"),
            "# diagnostics\n\n"
            "This directory contains study outputs for the `diagnostics` stage family.\n\n"
            "## Parquet Artifacts\n\n"
            "No parquet artifacts are currently written in this directory.\n"
            "## Other Files\n\n"
            "- `population_qc.csv`: Population-source quality-control summary with row counts, uniqueness checks, "
            "and relation coverage counts.\n"
            "- `zz_notes.txt`: Non-parquet study artifact produced by the pipeline.\n");
  EXPECT_TRUE(slurp(dir_ / "handoff/dst/README.txt").starts_with("# handoff/dst\n\n"));
  EXPECT_FALSE(fs::exists(dir_ / "handoff/README.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "cohort/README.txt"));
  const std::string drugs = slurp(dir_ / "hospital_drugs/README.txt");
  EXPECT_TRUE(drugs.starts_with("# hospital drugs\n\nThis directory contains study outputs for the `hospital_drugs` "
                                "stage family.\n"));
  const std::string kvr = slurp(dir_ / "kvr/README.txt");
  EXPECT_TRUE(kvr.ends_with(
      "- `birth_cohort_kvr_by_age6.csv`: Birth-cohort summary of korvane occurrence before age 6, including "
      "full-followup eligibility.\n"
      "\n## Denominator Semantics\n\n"
      "- `total_children` is the raw birth-cohort count after population and cohort-base construction.\n"
      "- `children_with_full_followup_to_age6` requires observation through the sixth birthday without death, "
      "emigration, or administrative truncation before age 6.\n"
      "- Annual incidence denominators count children who are both under age 6 during the calendar year and still "
      "observable in that year.\n"))
      << kvr;

  const std::string root = slurp(dir_ / "README.txt");
  EXPECT_TRUE(root.starts_with("# prepare outputs\n\nThis directory contains the prepared artifacts for the study.\n"));
  EXPECT_TRUE(root.ends_with("## Realized Directories\n\n"
                             "- `cohort/`\n- `core/`\n- `diagnostics/`\n- `handoff/dst/`\n- `hospital_drugs/`\n"
                             "- `kvr/`\n"))
      << root;
}

TEST_F(ReadmeTest, EmptyListWritesOnlyTheRoot) {
  ASSERT_TRUE(write_output_readmes(dir_, {}, fake_summary));
  EXPECT_TRUE(slurp(dir_ / "README.txt").ends_with("## Realized Directories\n\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ReadmeTest, BrokenParquetFailsAndKeepsEarlierReadmes) {
  const auto status = write_output_readmes(dir_, {"a/x.csv", "b/broken.parquet", "c/y.csv"}, fake_summary);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "invalid parquet footer");
  EXPECT_TRUE(fs::exists(dir_ / "a/README.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "b/README.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "c/README.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "README.txt"));
}

TEST(ReadmeGrouping, SkipsManifestAndReadmes) {
  const auto groups = group_output_paths({"run_manifest.json", "x/README.txt", "README.txt", "a/b/c.csv", "top.csv",
                                          "x/README.TXT"});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.at("a/b"), std::vector<std::string>{"c.csv"});
  EXPECT_EQ(groups.at("x"), std::vector<std::string>{"README.TXT"});
}

}  // namespace
}  // namespace korvane::artifacts
