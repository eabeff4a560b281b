#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "artifacts/artifact_catalog.h"

namespace korvane::artifacts {
namespace {

namespace fs = std::filesystem;

// Where every catalogued name is written, by directory ("" is the stage root).
const std::vector<std::pair<std::string, std::vector<std::string>>>& expected_placement() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"", {"run_manifest.json"}},
      {"reports",
       {"descriptive_plots.pdf", "descriptive_plots.png", "descriptive_plots.svg", "matching_balance.csv",
        "matching_engine_diagnostics.csv", "matching_exclusion_counts.csv", "matching_flow_diagram_counts.csv",
        "matching_implementation.csv", "matching_index_year_distribution.csv", "matching_love_plot.csv",
        "matching_overlap_quantiles.csv", "matching_ratio_distribution.csv", "matching_tier_balance.csv",
        "matching_tier_birth_date_distance.csv", "report.md", "table1_categorical.csv", "table1_continuous.csv",
        "table1_manuscript.csv", "table1_presentation.csv", "table_s1_balance_pre_post.csv",
        "table_s2_matching_by_index_year_region.csv", "table_s3_matched_vs_unmatched_exposed.csv",
        "table_s4_table1_variable_crosswalk.csv"}},
      {"diagnostics",
       {"bef_snapshot_qc.csv", "bef_snapshots.csv", "cohort_diagnostics.csv", "cohort_table.csv",
        "cost_validation.csv", "dodsaars_causes.csv", "dodsaasg_causes.csv", "hospital_drug_lookup.csv",
        "kvr_unmapped_codes.csv", "matching_outcome_qc.csv", "population_qc.csv", "qc_summary.csv",
        "vnds_unmapped_codes.csv"}},
      {"models",
       {"lca_assignments.csv", "lca_candidate_indicators.csv", "lca_class_prevalence.svg", "lca_class_summary.csv",
        "lca_diagnostics.csv", "lca_indicator_precheck.csv", "lca_params.csv", "lca_posterior_confidence.svg",
        "lca_posteriors.csv", "lca_profile_heatmap.svg", "lca_selection_stats.csv", "lca_selection_stats.svg",
        "model_fit_calibration.csv", "model_fit_coefficients.csv", "model_fit_components.csv",
        "model_fit_cv_ranking.csv", "model_fit_cv_summary.csv", "model_fit_in_sample.csv",
        "model_fit_information_criteria.csv", "model_fit_tables.md", "model_fit_tweedie_cv_ranking.csv",
        "model_fit_tweedie_ic.csv", "model_mtp_calibration_bins.csv", "model_mtp_posterior_params.csv",
        "model_mtp_summary.csv"}},
      {"datasets",
       {"analysis_component_full.parquet", "analysis_component_matched.parquet", "analysis_dataset.parquet",
        "analysis_dataset_wide.parquet", "cohort_analysis.parquet", "model_ready_costs.parquet"}},
      {"core", {"dod_deaths.parquet", "vnds_person_summary.parquet", "relations_index.parquet"}},
      {"cohort",
       {"cohort_censoring.parquet", "cohort_base.parquet", "mfr_child_birth_fact.parquet", "mfr_parent_fact.parquet",
        "mfr_parent_links.parquet"}},
      {"handoff/dst", {"dst_export_check.csv"}},
      {"disclosure", {"disclosure_report.csv"}},
      {"components", {"component_panel.parquet", "component_coverage.csv"}},
      {"hospital_drugs",
       {"hospital_drug_atc.parquet", "hospital_drug_products.parquet", "hospital_drugs_usage.parquet"}},
      {"kvr",
       {"kvr_results.parquet", "kvr_diagnoses.parquet", "annual_first_kvr_incidence.csv",
        "birth_cohort_followup_to_age6.csv", "first_kvr_chapter_distribution.csv", "kvr_age_at_first_diagnosis.csv",
        "kvr_followup_censoring_summary.csv", "birth_cohort_kvr_by_age6.csv", "birth_cohort_kvr_by_age6_sex.csv"}},
      {"lpr",
       {"lpr_unified_contacts.parquet", "lpr_unified_episodes.parquet", "lpr2_admission_index.parquet",
        "lpr2_diagnoses.parquet", "lpr3_diagnoses.parquet", "lpr_cost_placeholder.parquet",
        "lpr3_raw_contacts.parquet", "lpr_proxy_usage.parquet"}},
      {"prescriptions", {"lmdb_usage.parquet", "lmdb_cost_placeholder.parquet"}},
      {"primary_sector", {"primary_sector_usage.parquet", "primary_sector_ssko_usage.parquet"}},
  };
  return table;
}

TEST(ArtifactCatalog, EveryCataloguedNameIsPlaced) {
  std::set<std::string> placed;
  for (const auto& [dir, names] : expected_placement()) {
    for (const auto& name : names) {
      EXPECT_TRUE(placed.insert(name).second) << name;
      const std::string want = dir.empty() ? name : dir + "/" + name;
      EXPECT_EQ(artifact_relative_path(name), want) << name;
      EXPECT_EQ(artifact_path("out/prepare", name), fs::path("out/prepare") / want) << name;
      EXPECT_TRUE(artifact_catalog_lookup(name)) << name;
    }
  }
  const auto names = artifact_catalog_names();
  EXPECT_EQ(names.size(), 104u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), placed);
}

TEST(ArtifactCatalog, EntriesAndNameRules) {
  const auto lca = artifact_catalog_lookup("lca_params.csv");
  ASSERT_TRUE(lca);
  EXPECT_EQ(lca->producer_step, "analysis");
  EXPECT_EQ(lca->artifact_role, ArtifactRole::Core);
  EXPECT_EQ(lca->downstream_consumers, (std::vector<std::string>{"reports", "study_qa"}));
  EXPECT_EQ(lca->schema_version, 1);
  const auto rel = artifact_catalog_lookup("relations_index.parquet");
  EXPECT_EQ(rel->downstream_consumers, (std::vector<std::string>{"matching", "analysis"}));
  EXPECT_EQ(artifact_catalog_lookup("lpr/lpr2_diagnoses.parquet")->file_name, "lpr2_diagnoses.parquet");

  struct Case { const char* name; const char* producer; const char* path; };
  const Case cases[] = {
      {"lmdb_atc_level7.parquet", "prescriptions", "prescriptions/lmdb_atc_level7.parquet"},
      {"lmdb_atc_level+7.parquet", "prescriptions", "prescriptions/lmdb_atc_level+7.parquet"},
      {"lmdb_atc_level03.parquet", "prescriptions", "prescriptions/lmdb_atc_level03.parquet"},
      {"lmdb_atc_level3.parquet", "prescriptions", "prescriptions/lmdb_atc_level3.parquet"},
      {"lmdb_atc_level0.parquet", nullptr, "lmdb_atc_level0.parquet"},
      {"lmdb_atc_level8.parquet", nullptr, "lmdb_atc_level8.parquet"},
      {"lmdb_atc_level.parquet", nullptr, "lmdb_atc_level.parquet"},
      {"lmdb_atc_level-1.parquet", nullptr, "lmdb_atc_level-1.parquet"},
      {"lmdb_atc_level+.parquet", nullptr, "lmdb_atc_level+.parquet"},
      {"lmdb_atc_level256.parquet", nullptr, "lmdb_atc_level256.parquet"},
      {"descriptive_annual_by_kvr.svg", "analysis", "reports/descriptive_annual_by_kvr.svg"},
      {"descriptive_gap_by_kvr.png", "analysis", "reports/descriptive_gap_by_kvr.png"},
      {"descriptive_component_gap_by_kvr.csv", "analysis", "reports/descriptive_component_gap_by_kvr.csv"},
      {"descriptive_annual_by_kvr.jpeg", nullptr, "descriptive_annual_by_kvr.jpeg"},
      {"Descriptive_annual_by_kvr.csv", nullptr, "Descriptive_annual_by_kvr.csv"},
      {"notes.txt", nullptr, "notes.txt"},
      {"sub\\dir\\x.csv", nullptr, "sub/dir/x.csv"},
      {"lpr/kvr_results.parquet", "kvr", "lpr/kvr_results.parquet"},
  };
  for (const auto& c : cases) {
    const auto entry = artifact_catalog_lookup(c.name);
    ASSERT_EQ(entry.has_value(), c.producer != nullptr) << c.name;
    if (entry) {
      EXPECT_EQ(entry->producer_step, c.producer) << c.name;
      EXPECT_TRUE(entry->downstream_consumers.empty() || std::string(c.name).find('/') != std::string::npos);
    }
    EXPECT_EQ(artifact_relative_path(c.name), c.path) << c.name;
  }
  EXPECT_EQ(artifact_catalog_lookup("descriptive_gap_by_kvr.png")->artifact_role, ArtifactRole::Export);
}

TEST(OutputLayout, PopulationAndResults) {
  struct Case { const char* name; const char* path; };
  const Case cases[] = {
      {"population_qc.csv", "o/diagnostics/population_qc.csv"},
      {"relations_index.parquet", "o/core/relations_index.parquet"},
      {"akm_background.csv", "o/optional/akm_background.csv"},
      {"uddf_background.csv", "o/optional/uddf_background.csv"},
      {"other.csv", "o/other.csv"},
      {"a\\b.csv", "o/a/b.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(population_artifact_relative_path("o", c.name), fs::path(c.path)) << c.name;
  EXPECT_EQ(artifact_relative_path("population_qc.csv"), "diagnostics/population_qc.csv");

  struct Dir { const char* in; const char* out; };
  const Dir dirs[] = {{"out/prepare", "out/results"},
                      {"out/prepare_outputs", "out/results_outputs"},
                      {"out/Prepare", "out/Prepare/results"},
                      {"prepare", "results"},
                      {"/abs/prepare", "/abs/results"},
                      {"out", "out/results"}};
  for (const auto& d : dirs) EXPECT_EQ(results_dir_for(d.in), fs::path(d.out)) << d.in;
}

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::path("korvane_inventory_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  fs::path root_;
};

TEST_F(InventoryTest, ListsSortedClassifiedAndNeverLoops) {
  EXPECT_TRUE(report_output_inventory(root_)->empty());
  write("kvr/kvr_results.parquet", "12345");
  write("diagnostics/population_qc.csv", "ab");
  write("run_manifest.json", "{}");
  write("notes.txt", "");
  write("B/x.csv", "x");
  // A write under way (another run's) is no output; a name merely like one is.
  write("kvr/.kvr_diagnoses.parquet.tmp-4242-0-1f", "partial");
  write("kvr/.notes.tmp-x", "");
  fs::create_directory_symlink(root_, root_ / "kvr" / "loop");
  fs::create_symlink(root_ / "missing", root_ / "broken");
  const auto inv = report_output_inventory(root_);
  ASSERT_TRUE(inv) << inv.error().to_string();
  std::vector<std::string> paths;
  for (const auto& r : *inv) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"B/x.csv", "diagnostics/population_qc.csv", "kvr/.notes.tmp-x",
                                             "kvr/kvr_results.parquet", "notes.txt", "run_manifest.json"}));
  const auto& kvr = (*inv)[3];
  EXPECT_EQ(kvr.size_bytes, 5u);
  EXPECT_EQ(kvr.producer_step, "kvr");
  EXPECT_EQ(kvr.artifact_role, "core");
  EXPECT_EQ(kvr.schema_version, 1);
  EXPECT_EQ(kvr.downstream_consumers, (std::vector<std::string>{"analysis", "matching"}));
  EXPECT_TRUE(kvr.modified_unix_seconds.has_value());
  EXPECT_FALSE((*inv)[4].producer_step);
  EXPECT_TRUE((*inv)[4].downstream_consumers.empty());

  // A write time before 1970 has no seconds.
  const struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "notes.txt").c_str(), times, 0), 0);
  const auto again = report_output_inventory(root_);
  EXPECT_FALSE((*again)[4].modified_unix_seconds.has_value());

  EXPECT_FALSE(report_output_inventory(root_ / "absent"));
  const auto bad = report_output_inventory(fs::path("out\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid config for report.output_dir: path contains non-UTF-8 bytes: out\xff");
}

}  // namespace
}  // namespace korvane::artifacts
